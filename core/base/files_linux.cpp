/*
 * Linux file access built on openat-style calls that take a name relative to a directory handle:
 * AT_FDCWD for plain paths, or a Folder's handle for names inside it. Reads report links, FIFOs,
 * devices and oversized files as damaged. Writes go through a freshly created temporary file that
 * is synced and then renamed over the target. Folder shares one directory handle among its copies
 * and checks that each name is a single component before calling these helpers.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"

namespace vd {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// The operations below work on a name within a folder handle (AT_FDCWD: a
// path); `shown` names the file in error texts.

FileRead readAt(int dir, const std::string& name, size_t maxBytes) {
  FileRead out;
  if (name.empty()) return out;
  auto damaged = [&](Error why) {
    out.state = FileState::kDamaged;
    out.data.clear();
    out.why = std::move(why);
    return out;
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    // ENOENT is the only open failure that counts as missing; every other one marks the file
    // damaged, including ELOOP, which O_NOFOLLOW gives for a link.
    if (e == ENOENT) return out;
    if (e == ELOOP) return damaged(errOther("ist ein symbolischer Link"));
    return damaged(errFromErrno(e, "open"));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error e = errFromErrno(errno, "stat");
    ::close(fd);
    return damaged(e);
  }
  // The type is checked with fstat on the open handle, so it is the type of the file being read,
  // not of whatever the name points to later.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return damaged(errOther("ist keine gewöhnliche Datei"));
  }
  auto tooLarge = [&] {
    return damaged(errOther("ist größer als " + std::to_string(maxBytes) + " Bytes"));
  };
  // Judged by its size before anything is read; the reads below still stop
  // at the cap, for a file that grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge();
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than counted as damage.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Error e = errFromErrno(errno, "read");
      ::close(fd);
      return damaged(e);
    }
    if (r == 0) break;
    out.data.append(buf, static_cast<size_t>(r));
    if (out.data.size() > maxBytes) {
      ::close(fd);
      return tooLarge();
    }
  }
  ::close(fd);
  out.state = FileState::kOk;
  return out;
}

// The name it was moved to goes to *movedTo.
Error moveAsideAt(int dir, const std::string& name, const std::string& shown,
                  std::string* movedTo) {
  Error last = errOther("kein freier Name neben " + shown);
  for (int i = 1; i <= 9; i++) {
    // i = 1 gives name.broken; i = 2 to 9 give name.broken-2 to name.broken-9.
    std::string to = name + ".broken" + (i == 1 ? std::string() : "-" + std::to_string(i));
    int rc = ::renameat2(dir, name.c_str(), dir, to.c_str(), RENAME_NOREPLACE);
    // EINVAL here is taken to mean that RENAME_NOREPLACE is unsupported; a taken name moves on to
    // the next suffix.
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: look first.
      struct stat st;
      if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      rc = ::renameat(dir, name.c_str(), dir, to.c_str());
    }
    if (rc == 0) {
      if (movedTo) *movedTo = to;
      return Error();
    }
    // EEXIST tries the next suffix, and any other failure stops at once; after nine taken names
    // the result is last.
    if (errno != EEXIST) return errFromErrno(errno, "rename " + shown);
  }
  return last;
}

Error writeAtomicAt(int dir, const std::string& name, std::string_view data, const std::string& tmp,
                    const std::string& shownTmp, unsigned mode) {
  // An empty target name fails with the same text as a Folder that has no folder.
  if (name.empty()) return errOther("no data directory");
  // The temporary file is ours alone: whatever sits there (a FIFO would make
  // the open wait for ever) goes first, and the new one is made afresh.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT)
    return errFromErrno(errno, "remove " + shownTmp);
  // O_EXCL makes the open fail rather than reuse anything that appeared after the unlink, and
  // O_NOFOLLOW refuses a link.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errFromErrno(errno, "open " + shownTmp);
  // The mode of a file that existed before is not changed by open.
  if (fchmod(fd, mode) != 0) {
    Error e = errFromErrno(errno, "chmod " + shownTmp);
    ::close(fd);
    return e;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = errFromErrno(errno, "write " + shownTmp);
      ::close(fd);
      return e;
    }
    // write may move fewer bytes than asked, so the loop continues from where it stopped.
    done += static_cast<size_t>(w);
  }
  // Syncing before the rename keeps the old file in place until the new content is on disk.
  if (fsync(fd) != 0) {
    Error e = errFromErrno(errno, "fsync " + shownTmp);
    ::close(fd);
    return e;
  }
  // close can report a deferred write failure, so its error counts too.
  if (::close(fd) != 0) return errFromErrno(errno, "close " + shownTmp);
  // renameat replaces the target in one step; when it fails, the synced temporary file stays
  // behind under tmp.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    return errFromErrno(errno, "rename " + shownTmp);
  return Error();
}

Error removeAt(int dir, const std::string& name, const std::string& shown) {
  if (name.empty()) return errOther("no data directory");
  // ENOENT is accepted, so removing a missing file succeeds.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return errFromErrno(errno, "remove " + shown);
  return Error();
}

bool existsAt(int dir, const std::string& name) {
  if (name.empty()) return false;
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

FileRead readDataFile(const std::string& path, size_t maxBytes) {
  return readAt(AT_FDCWD, path, maxBytes);
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  FileRead r = readDataFile(path, maxBytes);
  if (r.state != FileState::kOk) return std::nullopt;
  return std::move(r.data);
}

Error moveAside(const std::string& path, std::string* movedTo) {
  return moveAsideAt(AT_FDCWD, path, path, movedTo);
}

Error writeFileAtomic(const std::string& path, std::string_view data, const std::string& tmp,
                      unsigned mode) {
  return writeAtomicAt(AT_FDCWD, path, data, tmp, tmp, mode);
}

// Owns the directory descriptor and closes it once the last Folder copy sharing it is gone.
struct Folder::Handle {
  explicit Handle(int f) : fd(f) {}
  ~Handle() { ::close(fd); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const int fd;
};

Folder::Folder(const std::string& path) : path_(path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) fd_ = std::make_shared<const Handle>(fd);
}

Folder Folder::adopt(int fd, std::string path) {
  Folder f;
  f.path_ = std::move(path);
  // A negative fd gives a Folder without a folder, like a failed open.
  if (fd >= 0) f.fd_ = std::make_shared<const Handle>(fd);
  return f;
}

std::string Folder::pathOf(std::string_view name) const {
  return fd_ ? joinPath(path_, name) : std::string();
}

namespace {

// A name within the folder: one component, so nothing above it is followed.
bool plainName(const std::string& name) {
  // Rejects ".", ".." and anything with a slash, such as "a/b", so every name stays directly
  // inside the handle's directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

FileRead Folder::readData(const std::string& name, size_t maxBytes) const {
  // Without a folder, or with a bad name, the result is kMissing rather than damaged.
  if (!fd_ || !plainName(name)) return FileRead();
  return readAt(fd_->fd, name, maxBytes);
}

std::optional<std::string> Folder::read(const std::string& name, size_t maxBytes) const {
  FileRead r = readData(name, maxBytes);
  if (r.state != FileState::kOk) return std::nullopt;
  return std::move(r.data);
}

Error Folder::writeAtomic(const std::string& name, std::string_view data,
                          const std::string& tmpName) const {
  if (!fd_) return errOther("no data directory");
  if (!plainName(name) || !plainName(tmpName)) return errOther("kein Dateiname: " + name);
  return writeAtomicAt(fd_->fd, name, data, tmpName, pathOf(tmpName), 0600);
}

Error Folder::moveAside(const std::string& name, std::string* movedTo) const {
  if (!fd_) return errOther("no data directory");
  if (!plainName(name)) return errOther("kein Dateiname: " + name);
  std::string to;
  // The suffixed name comes back relative to the folder and is widened to a full path only on
  // success.
  Error e = moveAsideAt(fd_->fd, name, pathOf(name), &to);
  if (!e && movedTo) *movedTo = pathOf(to);
  return e;
}

Error Folder::remove(const std::string& name) const {
  if (!fd_) return errOther("no data directory");
  if (!plainName(name)) return errOther("kein Dateiname: " + name);
  return removeAt(fd_->fd, name, pathOf(name));
}

bool Folder::exists(const std::string& name) const {
  return fd_ && plainName(name) && existsAt(fd_->fd, name);
}

int Folder::open(const std::string& name, int flags, unsigned mode) const {
  if (!fd_ || !plainName(name)) {
    // EINVAL for a bad name in an open folder, ENOENT when there is no folder.
    errno = fd_ ? EINVAL : ENOENT;
    return -1;
  }
  // O_NOFOLLOW and O_CLOEXEC are added to whatever flags the caller passes.
  return ::openat(fd_->fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errFromErrno(errno, "rename " + from);
  return Error();
}

Error removeFile(const std::string& path) { return removeAt(AT_FDCWD, path, path); }

bool pathExists(const std::string& path) { return existsAt(AT_FDCWD, path); }

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return errOther("empty path");
  std::string cur;
  size_t i = 0;
  // Walks each prefix that ends before a slash, then the whole path: "a/b/c" makes "a", "a/b" and
  // "a/b/c". An empty prefix (from a leading slash or "//") is skipped, and EEXIST counts as done.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return errFromErrno(errno, "mkdir " + cur);
  }
  return Error();
}

std::string getEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> selfExePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator, hence the explicit length; a result that fills the whole buffer
  // may be cut short, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

unsigned currentUid() { return static_cast<unsigned>(geteuid()); }

}  // namespace vd

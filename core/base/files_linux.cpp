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

FileRead readDataFile(const std::string& path, size_t maxBytes) {
  FileRead out;
  if (path.empty()) return out;
  auto damaged = [&](Error why) {
    out.state = FileState::kDamaged;
    out.data.clear();
    out.why = std::move(why);
    return out;
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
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
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return damaged(errOther("ist keine gewöhnliche Datei"));
  }
  auto tooLarge = [&] { return damaged(errOther("ist größer als " + std::to_string(maxBytes) + " Bytes")); };
  // Judged by its size before anything is read; the reads below still stop
  // at the cap, for a file that grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge();
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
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

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  FileRead r = readDataFile(path, maxBytes);
  if (r.state != FileState::kOk) return std::nullopt;
  return std::move(r.data);
}

Error moveAside(const std::string& path, std::string* movedTo) {
  Error last = errOther("kein freier Name neben " + path);
  for (int i = 1; i <= 9; i++) {
    std::string to = path + ".broken" + (i == 1 ? std::string() : "-" + std::to_string(i));
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: look first.
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) continue;
      rc = ::rename(path.c_str(), to.c_str());
    }
    if (rc == 0) {
      if (movedTo) *movedTo = to;
      return Error();
    }
    if (errno != EEXIST) return errFromErrno(errno, "rename " + path);
  }
  return last;
}

Error writeFileAtomic(const std::string& path, std::string_view data, const std::string& tmp,
                      unsigned mode) {
  if (path.empty()) return errOther("no data directory");
  // The temporary file is ours alone: whatever sits there (a FIFO would make
  // the open wait for ever) goes first, and the new one is made afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errFromErrno(errno, "remove " + tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errFromErrno(errno, "open " + tmp);
  // The mode of a file that existed before is not changed by open.
  if (fchmod(fd, mode) != 0) {
    Error e = errFromErrno(errno, "chmod " + tmp);
    ::close(fd);
    return e;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = errFromErrno(errno, "write " + tmp);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(w);
  }
  if (fsync(fd) != 0) {
    Error e = errFromErrno(errno, "fsync " + tmp);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errFromErrno(errno, "close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errFromErrno(errno, "rename " + tmp);
  return Error();
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errFromErrno(errno, "rename " + from);
  return Error();
}

Error removeFile(const std::string& path) {
  if (path.empty()) return errOther("no data directory");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errFromErrno(errno, "remove " + path);
  return Error();
}

bool pathExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return errOther("empty path");
  std::string cur;
  size_t i = 0;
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
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

unsigned currentUid() { return static_cast<unsigned>(geteuid()); }

}  // namespace vd

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vd {

std::string joinPath(std::string_view dir, std::string_view name);

// A file of ours as read: missing, read whole, or there but not usable (not
// a regular file, a symbolic link, no permission, larger than the cap, a
// failed read). A damaged file is never overwritten unseen: its owner moves
// it aside first (moveAside) or refuses to go on.
enum class FileState { kMissing, kOk, kDamaged };
struct FileRead {
  FileState state = FileState::kMissing;
  std::string data;  // kOk
  Error why;         // kDamaged
};
// Never blocks on what is there: a FIFO or a device is opened without
// waiting and counts as damaged, as does a symbolic link (not followed).
FileRead readDataFile(const std::string& path, size_t maxBytes = 16 << 20);

// The whole file, or none when it cannot be read (missing or damaged).
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 16 << 20);

// Moves a damaged file (of any kind) aside to path + ".broken", or to
// ".broken-2" up to ".broken-9" when those are taken; never replaces
// anything. The new path goes to *movedTo.
Error moveAside(const std::string& path, std::string* movedTo = nullptr);

// Writes data to tmpPath (created or truncated, with the mode, never through
// a symbolic link), flushes it to disk and renames it over path. An existing
// file keeps its content when any step before the rename fails.
Error writeFileAtomic(const std::string& path, std::string_view data, const std::string& tmpPath,
                      unsigned mode);
inline Error writeFileAtomic(const std::string& path, std::string_view data,
                             const std::string& tmpPath) {
  return writeFileAtomic(path, data, tmpPath, 0600);
}
inline Error writeFileAtomic(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, path + ".tmp");
}

Error renameFile(const std::string& from, const std::string& to);
// Removes a file; a missing file is no error.
Error removeFile(const std::string& path);
// The path exists (a link counts, and is not followed).
bool pathExists(const std::string& path);

// A folder opened once and used through that handle: every file in it is
// opened relative to the handle and never through a symbolic link, so a
// folder renamed away meanwhile, or a link put in its place, changes nothing
// of what is read or written. A name is one path component. Copies share
// the handle. Without a folder (none) nothing is read and every write
// fails, as with an empty path.
class Folder {
 public:
  Folder() = default;
  // Opens the path (a link to a folder is followed); none when it is empty
  // or does not open as a folder. Not explicit: a path stands for its folder.
  Folder(const std::string& path);
  Folder(const char* path) : Folder(std::string(path)) {}
  // Takes over an open folder handle, with the path it was opened by.
  static Folder adopt(int fd, std::string path);

  explicit operator bool() const { return fd_ != nullptr; }
  // How the folder was named: for texts and for other programs.
  const std::string& path() const { return path_; }
  // The path of a file in it, for texts; empty without a folder.
  std::string pathOf(std::string_view name) const;

  FileRead readData(const std::string& name, size_t maxBytes = 16 << 20) const;
  std::optional<std::string> read(const std::string& name, size_t maxBytes = 16 << 20) const;
  // As writeFileAtomic, the temporary file and the rename within the folder.
  Error writeAtomic(const std::string& name, std::string_view data,
                    const std::string& tmpName) const;
  Error writeAtomic(const std::string& name, std::string_view data) const {
    return writeAtomic(name, data, name + ".tmp");
  }
  Error moveAside(const std::string& name, std::string* movedTo = nullptr) const;
  Error remove(const std::string& name) const;
  bool exists(const std::string& name) const;
  // An open handle of the file (never through a link), or -1 with errno set.
  int open(const std::string& name, int flags, unsigned mode = 0600) const;

 private:
  struct Handle;
  std::shared_ptr<const Handle> fd_;
  std::string path_;
};

// Creates the directory and its missing parents with the mode.
Error makeDirs(const std::string& path, unsigned mode = 0700);

// The value of an environment variable; empty when unset.
std::string getEnv(const char* name);
// Absolute path of the running program.
std::optional<std::string> selfExePath();
// Numeric user id, for binding secrets to this user.
unsigned currentUid();

}  // namespace vd

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vd {

std::string joinPath(std::string_view dir, std::string_view name);

// The whole file, or none when it cannot be read (missing, unreadable, a
// symbolic link, larger than maxBytes).
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 16 << 20);

// Writes data to tmpPath (created or truncated, owner-only, never through a
// symbolic link), flushes it to disk and renames it over path. An existing
// file keeps its content when any step before the rename fails.
Error writeFileAtomic(const std::string& path, std::string_view data, const std::string& tmpPath);
inline Error writeFileAtomic(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, path + ".tmp");
}

Error renameFile(const std::string& from, const std::string& to);
// Removes a file; a missing file is no error.
Error removeFile(const std::string& path);
// The path exists (a link counts, and is not followed).
bool pathExists(const std::string& path);

// Creates the directory and its missing parents with the mode.
Error makeDirs(const std::string& path, unsigned mode = 0700);
// A directory fit for private data: not a symbolic link, owned by this user,
// not writable by group or others.
Error checkPrivateDir(const std::string& path);

// The value of an environment variable; empty when unset.
std::string getEnv(const char* name);
// Whether the variable is set at all.
bool hasEnv(const char* name);
// Absolute path of the running program.
std::optional<std::string> selfExePath();
// Numeric user id, for binding secrets to this user.
unsigned currentUid();

}  // namespace vd

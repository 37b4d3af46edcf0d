/*
 * Linux path rules for the shell. It finds the core program from the shell's own path in
 * /proc/self/exe, preferring an executable beside it over one in the installed tree. It also
 * builds the data directory from XDG_CONFIG_HOME or HOME and creates it.
 */
#include "shell/src/core_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vd::shell {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void make_dirs(const std::string& path) {
  // Creates each prefix in turn, so "/a/b" makes "/a" and then "/a/b". Starting at 1 skips the
  // empty prefix of an absolute path, and the first failure other than EEXIST ends the loop.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

std::string core_exe_path() {
  char buf[4096];
  // readlink adds no terminator, so the length it returns builds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return core_exe_for(std::string(buf, static_cast<size_t>(n)));
}

std::string core_exe_for(const std::string& self) {
  constexpr char kCoreName[] = "velquin-drasso-core";
  size_t slash = self.rfind('/');
  // A path without a slash gives no directory to look in, so the result is empty.
  if (slash == std::string::npos) return "";
  std::string dir = self.substr(0, slash);
  std::string beside = dir + "/" + kCoreName;
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  size_t up = dir.rfind('/');
  if (up != std::string::npos) {
    // One level above the shell's directory: "/p/bin/x" gives
    // "/p/lib/velquin-drasso/velquin-drasso-core".
    std::string installed = dir.substr(0, up) + "/" + kCoreInstallDir + "/" + kCoreName;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return beside;
}

// The core's own default rule, so that a core started by hand finds the same
// files.
std::string data_dir() {
  std::string base = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (base.empty() || base[0] != '/') {
    std::string home = env("HOME");
    if (home.empty()) {
      base.clear();
    } else {
      base = home + "/.config";
    }
  }
  // With neither variable set, the directory is relative to the current working directory.
  std::string dir = base.empty() ? "Velquin Drasso" : base + "/Velquin Drasso";
  make_dirs(dir);
  return dir;
}

}  // namespace vd::shell

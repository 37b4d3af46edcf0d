/*
 * Backs the test sandboxes with POSIX calls: mkdtemp for the temporary folder, unshare for the
 * network namespace, system for shell commands and setenv or unsetenv for the environment.
 */
#include "support/sandbox.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vd::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vdtest-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; when it fails, path_ stays empty and the destructor
  // removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool enterPrivateNetns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return sh("ip link set lo up") == 0;
}

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) return -1;
  // -1 when no shell could be started; a command ended by a signal gives 128 instead of an exit
  // code.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

void setEnv(const std::string& name, const std::string& value) {
  if (value.empty()) unsetenv(name.c_str());
  else setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace vd::testing

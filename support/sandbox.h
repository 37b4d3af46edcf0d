#pragma once

// Sandboxes for the programs that run parts of the system on this machine
// (unit tests and benchmarks): temporary folders, private network
// namespaces, the environment.

#include <string>

namespace vd::testing {

// A fresh directory below the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Moves the whole test process into a new network namespace with only the
// loopback interface up. Must run before the test starts any thread. False
// when the system does not allow it (not root); the caller then skips.
bool enterPrivateNetns();

// Runs a command line through the shell (test set-up only, as "ip link ...").
// Returns its exit code.
int sh(const std::string& cmd);

// Sets an environment variable for this process (empty value: unset).
void setEnv(const std::string& name, const std::string& value);

}  // namespace vd::testing

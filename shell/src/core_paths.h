#pragma once

#include <string>

namespace vd::shell {

// The core program beside the running shell program; empty when the shell's
// own path is unknown (the core is never looked up elsewhere).
std::string core_exe_path();

// The data directory the core is given, created (mode 0700) on every call;
// a failure to create it is left to the core to report.
std::string data_dir();

}  // namespace vd::shell

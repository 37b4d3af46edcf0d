#pragma once

#include <string>

namespace vd::shell {

// Where an installed tree keeps the core, below the prefix that holds the
// shell in bin/.
inline constexpr char kCoreInstallDir[] = "lib/velquin-drasso";

// The core program of the running shell program (core_exe_for); empty when
// the shell's own path is unknown.
std::string core_exe_path();

// The core of the shell program at self: beside it, as in the build tree,
// else in kCoreInstallDir of the installed tree it is in. When neither is
// there, the one beside it, whose start then fails and says so.
std::string core_exe_for(const std::string& self);

// The data directory the core is given, created (mode 0700) on every call;
// a failure to create it is left to the core to report.
std::string data_dir();

}  // namespace vd::shell

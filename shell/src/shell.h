#pragma once

namespace vd::shell {

// The desktop program: one instance per user, a window with the app's page,
// a tray item, and the core it supervises. Returns the exit code.
int shell_main(int argc, char** argv);

}  // namespace vd::shell

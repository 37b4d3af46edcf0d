// velquin-drasso: the desktop program. A window with the app's page, a tray
// item, and the core engine as its child.

#include "shell/src/shell.h"

int main(int argc, char** argv) { return vd::shell::shell_main(argc, argv); }

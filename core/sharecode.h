#pragma once

#include <string>

namespace vd {

// Share codes "VD1-..." of the configured server.

// The "export" command: sends code, or toast without a server.
void exportCode();
// The "import" command: sends import and, on success, state.
void importCode(const std::string& code);

}  // namespace vd

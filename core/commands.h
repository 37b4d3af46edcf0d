#pragma once

#include "core/base/json_get.h"

namespace vd {

struct Core;

// The command side of the line protocol on standard input.

// Reads standard input and runs every command in a task of its own; at the
// end of the input or at a line over 1 MiB it shuts the core down.
void commandLoop(Core& core);
// Runs one decoded command object.
void handle(Core& core, const Json& cmd);

void setDrasso(Core& core, bool on, bool save);
void forgetServer(Core& core);

}  // namespace vd

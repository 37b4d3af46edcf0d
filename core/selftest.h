#pragma once

#include "core/base/files.h"

namespace vd {

// Both take the data directory (or none).

// Prints the JSON report of the system parts on standard output.
void selfTest(const Folder& dataDir);

// Puts back a token file that a self-test ended mid-way left replaced; runs
// at every start of the core.
void recoverSelfTest(const Folder& dataDir);

}  // namespace vd

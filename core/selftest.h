#pragma once

#include <string>

namespace vd {

// Both take the data directory (empty: none).

// Prints the JSON report of the system parts on standard output.
void selfTest(const std::string& dataDir);

// Puts back a token file that a self-test ended mid-way left replaced; runs
// at every start of the core.
void recoverSelfTest(const std::string& dataDir);

}  // namespace vd

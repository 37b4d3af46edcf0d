#pragma once

namespace vd {

// Prints the JSON report of the system parts on standard output.
void selfTest();

// Puts back a token file that a self-test ended mid-way left replaced; runs
// at every start of the core.
void recoverSelfTest();

}  // namespace vd

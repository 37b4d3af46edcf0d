#pragma once

namespace vd {

// Prints the JSON report of the system parts on standard output.
void selfTest();

}  // namespace vd

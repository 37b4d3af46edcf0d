#include "core/selftest.h"

#include "core/platform.h"

// Placeholder until the self-test lands.

namespace vd {

void selfTest() { writeStdout("{}\n"); }

}  // namespace vd

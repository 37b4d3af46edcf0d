#pragma once

namespace vd {

// Runs one whole speed test in the calling task; only one at a time.
void speedTest(bool automatic);
// The automatic tester; runs until quitCh is raised.
void autoTester();

}  // namespace vd

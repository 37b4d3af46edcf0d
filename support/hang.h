#pragma once

#include <chrono>

namespace vd::testing {

// How long a test waits for what must happen before it calls it a hang: far
// beyond what a loaded machine or a sanitizer adds to anything, so that only
// a real hang runs into it. Waits for what must not happen stay short: a
// loaded machine can only make those pass.
inline constexpr std::chrono::seconds kHang{60};

}  // namespace vd::testing

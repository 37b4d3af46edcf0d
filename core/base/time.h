#pragma once

#include <chrono>
#include <cstdint>

namespace vd {

using Clock = std::chrono::steady_clock;
// An absolute point on the monotonic clock. The zero value means "none".
using Deadline = Clock::time_point;

inline constexpr Deadline kNoDeadline{};

inline bool hasDeadline(Deadline d) { return d != kNoDeadline; }

inline Deadline after(Clock::duration d) { return Clock::now() + d; }

// The earlier of two deadlines, where "none" is later than everything.
inline Deadline earliest(Deadline a, Deadline b) {
  if (!hasDeadline(a)) return b;
  if (!hasDeadline(b)) return a;
  return a < b ? a : b;
}

// Milliseconds left until d for a poll-style wait: -1 for no deadline, 0 when
// it has passed, rounded up so a wait never ends before the deadline.
int pollTimeoutMs(Deadline d);

// Wall clock, for time stamps the user or a file sees.
int64_t unixMillis();
int64_t unixSeconds();
double unixSecondsFrac();

}  // namespace vd

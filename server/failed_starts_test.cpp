#include "server/failed_starts.h"

#include <gtest/gtest.h>

namespace vd::server {
namespace {

using namespace std::chrono_literals;

// The first failure is told at once; what follows within the period is
// counted and told in one line once it has passed, with the first of them
// as the example; a quiet period writes nothing.
TEST(FailedStarts, OneLineAPeriodWithTheCounts) {
  FailedStarts f(60s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(f.due(t0));
  f.count(StartFailure::kUnknownKey, "198.51.100.1:4000: unknown key");
  EXPECT_EQ(f.due(t0), "failed starts: 1 unknown key (first: 198.51.100.1:4000: unknown key)");
  EXPECT_FALSE(f.due(t0 + 1s));
  for (int i = 0; i < 5000; i++)
    f.count(StartFailure::kTimedOut, "203.0.113." + std::to_string(i) + ":1: late");
  f.count(StartFailure::kOverCap, "for 203.0.113.9:2");
  f.count(StartFailure::kTls, "203.0.113.9:3: tls: bad record");
  EXPECT_FALSE(f.due(t0 + 59s));
  EXPECT_EQ(f.due(t0 + 60s),
            "failed starts in the last 60 s: 1 closed over the cap, 5000 timed out, 1 TLS failed "
            "(first: 203.0.113.0:1: late)");
  EXPECT_FALSE(f.due(t0 + 200s));
  EXPECT_EQ(f.total(StartFailure::kTimedOut), 5000u);
  // After a quiet period the next one is told at once again.
  f.count(StartFailure::kHello, "203.0.113.9:4: no hello");
  EXPECT_TRUE(f.due(t0 + 201s));
}

}  // namespace
}  // namespace vd::server

// When a tunnel acknowledges what it received, on plain counts.
#include "core/mux/ack_policy.h"

#include <gtest/gtest.h>

namespace vd::mux {
namespace {

TEST(AckPolicy, AtTheLatestEveryStepAndWhenNothingMoreIsOnTheWay) {
  struct Step {
    uint64_t data;  // DATA bytes of the frame, 0 for another type
    bool drained;
    std::optional<uint64_t> ack;
  } steps[] = {
      {1000, false, std::nullopt},
      {1000, true, 2000},                // nothing more on the way
      {0, true, std::nullopt},           // nothing new to acknowledge
      {kAckEvery, false, std::nullopt},  // exactly kAckEvery waiting
      {1, false, 2000 + kAckEvery + 1},  // beyond it
      {0, false, std::nullopt},
      {70000, false, 2000 + kAckEvery + 1 + 70000},  // one big frame
      {5, true, 2000 + kAckEvery + 1 + 70005},
  };
  AckPolicy p;
  uint64_t recv = 0;
  for (const auto& s : steps) {
    p.onData(s.data);
    recv += s.data;
    EXPECT_EQ(p.due(s.drained), s.ack) << recv;
    EXPECT_EQ(p.received(), recv);
  }
}

}  // namespace
}  // namespace vd::mux

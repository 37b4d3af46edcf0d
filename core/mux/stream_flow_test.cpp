// A stream's flow control on plain counts: when the window lets a write go
// on, what a WINDOW from the peer moves, when a waiting write is woken, and
// when a WINDOW of ours is due.
#include "core/mux/stream_flow.h"

#include <gtest/gtest.h>

namespace vd::mux {
namespace {

TEST(StreamFlow, WindowFromThePeersCount) {
  struct Case {
    uint64_t sent, peerWin;
    bool open;
  } cases[] = {
      {0, 0, true},
      {kStreamWindow, 0, true},
      {kStreamWindow + 1, 0, false},
      {kStreamWindow + 1, 1, true},
      {10, 20, true},  // a count ahead of what was sent (set before a clamp)
  };
  for (const auto& c : cases) {
    StreamFlow f;
    f.sent = c.sent;
    f.peerWin = c.peerWin;
    EXPECT_EQ(f.open(), c.open) << c.sent << " " << c.peerWin;
  }

  struct Step {
    uint64_t count;
    bool moves;
    uint64_t peerWin;
  } steps[] = {
      {100, true, 100},    {100, false, 100},  // the same count again
      {50, false, 100},                        // an older one
      {9000, true, 1000},                      // beyond what was written: clamped
      {1000, false, 1000},
  };
  StreamFlow f;
  f.sent = 1000;
  for (const auto& s : steps) {
    EXPECT_EQ(f.onWindow(s.count), s.moves) << s.count;
    EXPECT_EQ(f.peerWin, s.peerWin) << s.count;
    EXPECT_EQ(f.peerConsumed(), s.peerWin);
  }
  f.sent = 500;  // never more than was written
  EXPECT_EQ(f.peerConsumed(), 500u);
}

// A waiting write is woken once all it has left fits, not at every count on
// the way; with several waiting, at the smallest such count.
TEST(StreamFlow, WakesWaitersOnceAllTheyHaveLeftFits) {
  const uint64_t sent = kStreamWindow + 10 * kMaxChunk;
  struct Case {
    const char* name;
    std::vector<uint64_t> left;  // per waiting write
    uint64_t wakeAt;
  } cases[] = {
      {"one chunk left", {kMaxChunk}, sent - kStreamWindow},
      {"less than a chunk", {100}, sent - kStreamWindow},
      {"four chunks left", {4 * kMaxChunk}, sent - kStreamWindow + 3 * kMaxChunk},
      {"two writes", {4 * kMaxChunk, 2 * kMaxChunk}, sent - kStreamWindow + kMaxChunk},
  };
  for (const auto& c : cases) {
    StreamFlow f;
    f.sent = sent;
    f.peerWin = 0;
    for (uint64_t l : c.left) f.waitFor(l);
    EXPECT_EQ(f.wakeAt, c.wakeAt) << c.name;
    EXPECT_TRUE(f.onWindow(c.wakeAt - 1));
    EXPECT_FALSE(f.wakesWaiters()) << c.name;
    EXPECT_TRUE(f.onWindow(c.wakeAt));
    EXPECT_TRUE(f.wakesWaiters()) << c.name;
    for (size_t i = 0; i < c.left.size(); i++) f.waited();
    EXPECT_FALSE(f.wakesWaiters()) << c.name << ": nobody waits";
  }
}

TEST(StreamFlow, WindowDueAfterAStepOrWhenAllIsRead) {
  struct Case {
    uint64_t consumed, lastWin;
    bool drained, due;
  } cases[] = {
      {kWindowStep - 1, 0, false, false},
      {kWindowStep, 0, false, true},
      {kWindowStep + 5, 5, false, true},
      {kWindowStep + 5, 6, false, false},
      {1, 0, true, true},   // all read: what is left is announced
      {7, 7, true, false},  // nothing new to announce
      {0, 0, true, false},
  };
  for (const auto& c : cases) {
    StreamFlow f;
    f.consumed = c.consumed;
    f.lastWin = c.lastWin;
    EXPECT_EQ(f.windowDue(c.drained), c.due) << c.consumed << " " << c.lastWin << " " << c.drained;
    if (!c.due) continue;
    EXPECT_EQ(f.announce(), c.consumed);
    EXPECT_EQ(f.lastWin, c.consumed);
    EXPECT_FALSE(f.windowDue(c.drained));
  }
}

}  // namespace
}  // namespace vd::mux

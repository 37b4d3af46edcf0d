#include "server/start_gate.h"

#include <gtest/gtest.h>

namespace vd::server {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<StartGate::Id>;

TEST(SourceKey, IPv4AloneAndIPv6ByItsSlash64) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceKey(*parseIp(c.ip)), c.key) << c.ip;
}

// Above a cap the oldest goes: of the same source when that source is at its
// cap (others keep theirs), else the oldest of all.
TEST(StartGate, OverACapTheOldestGoes) {
  StartGate g(StartLimits{4, 2, 15s});
  const Clock::time_point t0 = Clock::now();
  Ids closed;
  const auto a1 = g.admit("a", t0, closed);
  EXPECT_TRUE(closed.empty());
  const auto a2 = g.admit("a", t0 + 1s, closed);
  const auto b1 = g.admit("b", t0 + 2s, closed);
  EXPECT_TRUE(closed.empty());
  // a is at its cap: its oldest goes, b's stays.
  const auto a3 = g.admit("a", t0 + 3s, closed);
  EXPECT_EQ(closed, Ids{a1});
  EXPECT_EQ(g.fromSource("a"), 2u);
  const auto c1 = g.admit("c", t0 + 4s, closed);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(g.size(), 4u);
  // All are at the cap: the oldest of all goes, whoever's it is.
  g.admit("d", t0 + 5s, closed);
  EXPECT_EQ(closed, Ids{a2});
  g.admit("d", t0 + 6s, closed);
  EXPECT_EQ(closed, Ids{b1});
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(g.fromSource("b"), 0u);
  // One that left makes room without closing anything.
  g.leave(a3);
  g.leave(a3);
  g.admit("e", t0 + 7s, closed);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(g.size(), 4u);
  EXPECT_TRUE(g.deadlineOf(c1));
  EXPECT_FALSE(g.deadlineOf(a1));
}

// One deadline from the accept for handshake and hello together; expire
// hands out those whose time is up, in order, and they no longer count.
TEST(StartGate, OneDeadlineFromTheAccept) {
  StartGate g(StartLimits{100, 100, 15s});
  const Clock::time_point t0 = Clock::now();
  Ids closed;
  const auto x = g.admit("a", t0, closed);
  const auto y = g.admit("a", t0 + 5s, closed);
  const auto z = g.admit("b", t0 + 10s, closed);
  EXPECT_EQ(*g.deadlineOf(x), t0 + 15s);
  EXPECT_EQ(*g.nextDeadline(), t0 + 15s);
  EXPECT_TRUE(g.expire(t0 + 14s).empty());
  EXPECT_EQ(g.expire(t0 + 20s), (Ids{x, y}));
  EXPECT_EQ(*g.nextDeadline(), t0 + 25s);
  EXPECT_EQ(g.fromSource("a"), 0u);
  g.leave(z);
  EXPECT_FALSE(g.nextDeadline());
  EXPECT_TRUE(g.expire(t0 + 1h).empty());
}

// A flood far above the caps holds no more than the caps, and a connection
// that came after it is still there while fewer than the cap came after it.
TEST(StartGate, AFloodHoldsTheCapsAndANewcomerGetsItsTurn) {
  StartGate g(StartLimits{64, 8, 15s});
  const Clock::time_point t0 = Clock::now();
  Ids closed;
  size_t closedAll = 0;
  for (int i = 0; i < 10000; i++) {
    g.admit("10.0." + std::to_string(i % 200) + ".1", t0, closed);
    closedAll += closed.size();
    ASSERT_LE(g.size(), 64u);
  }
  EXPECT_EQ(closedAll, 10000u - 64u);
  const auto mine = g.admit("192.0.2.1", t0, closed);
  for (int i = 0; i < 62; i++) g.admit("10.1." + std::to_string(i) + ".1", t0, closed);
  EXPECT_TRUE(g.deadlineOf(mine));
  // One source alone takes no more than its cap of the places.
  for (int i = 0; i < 30; i++) g.admit("10.9.9.9", t0, closed);
  EXPECT_EQ(g.fromSource("10.9.9.9"), 8u);
  EXPECT_EQ(g.size(), 64u);
}

}  // namespace
}  // namespace vd::server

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
// cap (others keep theirs), else the oldest of its stage; the silent ones
// never push out one whose handshake is under way.
TEST(StartGate, OverACapTheOldestOfItsStageGoes) {
  StartGate g(StartLimits{3, 2, 2, 15s});
  const Clock::time_point t0 = Clock::now();
  Ids closed;
  const auto a1 = g.admit("a", t0, closed);
  const auto a2 = g.admit("a", t0, closed);
  const auto b1 = g.admit("b", t0, closed);
  EXPECT_TRUE(closed.empty());
  const auto a3 = g.admit("a", t0, closed);
  EXPECT_EQ(closed, Ids{a1});
  const auto c1 = g.admit("c", t0, closed);
  EXPECT_EQ(closed, Ids{a2});
  g.started(b1, closed);
  EXPECT_TRUE(closed.empty());
  g.started(c1, closed);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(g.silent(), 1u);
  EXPECT_EQ(g.underWay(), 2u);
  const auto d1 = g.admit("d", t0, closed);
  g.admit("d", t0, closed);
  EXPECT_TRUE(closed.empty());
  g.admit("d", t0, closed);
  EXPECT_EQ(closed, Ids{d1});
  const auto e1 = g.admit("e", t0, closed);
  EXPECT_EQ(closed, Ids{a3});
  // Under way at the cap: the oldest other one under way goes.
  g.started(e1, closed);
  EXPECT_EQ(closed, Ids{b1});
  g.started(c1, closed);
  g.started(a1, closed);
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(g.deadlineOf(a1));
  EXPECT_EQ(g.underWay(), 2u);
  EXPECT_EQ(g.size(), 4u);
  g.leave(c1);
  g.leave(c1);
  EXPECT_EQ(g.underWay(), 1u);
  EXPECT_EQ(g.fromSource("c"), 0u);
}

// One deadline from the accept for handshake and hello together; expire
// hands out those whose time is up, in order, and they no longer count.
TEST(StartGate, OneDeadlineFromTheAccept) {
  StartGate g(StartLimits{100, 100, 100, 15s});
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

// A flood far above the caps holds no more than the caps; a connection
// whose handshake is under way outlasts any number of silent ones, and as
// many under way as the cap, less one, after it.
TEST(StartGate, AFloodHoldsTheCapsAndANewcomerGetsItsTurn) {
  StartGate g(StartLimits{64, 16, 8, 15s});
  const Clock::time_point t0 = Clock::now();
  Ids closed;
  size_t closedAll = 0;
  auto flood = [&](int n, const std::string& net) {
    for (int i = 0; i < n; i++) {
      g.admit(net + std::to_string(i % 200) + ".1", t0, closed);
      closedAll += closed.size();
      ASSERT_LE(g.size(), 64u + 16u);
    }
  };
  flood(10000, "10.0.");
  EXPECT_EQ(closedAll, 10000u - 64u);
  const auto mine = g.admit("192.0.2.1", t0, closed);
  g.started(mine, closed);
  flood(10000, "10.1.");
  EXPECT_TRUE(g.deadlineOf(mine));
  for (int i = 0; i < 15; i++)
    g.started(g.admit("10.2.0." + std::to_string(i), t0, closed), closed);
  EXPECT_TRUE(g.deadlineOf(mine));
  g.started(g.admit("10.2.1.1", t0, closed), closed);
  EXPECT_EQ(closed, Ids{mine});
  // One source alone takes no more than its cap of the places.
  for (int i = 0; i < 30; i++) g.admit("10.9.9.9", t0, closed);
  EXPECT_EQ(g.fromSource("10.9.9.9"), 8u);
}

}  // namespace
}  // namespace vd::server

// Tunnels: the scheduling and estimate rules on tunnels whose tasks the test
// plays, then whole tunnels against a raw frame peer on a socket pair.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

#include "core/base/scope.h"
#include "core/mux/session.h"
#include "core/mux/session_testkit.h"
#include "support/hang.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;

TEST(TunnelRules, SendWindow) {
  struct Case {
    double rate;
    int64_t srtt;
    bool stalled;
    uint64_t want;
  } cases[] = {
      {10'000'000, 50 * kMs, false, 1'065'536},
      // The floor is a quarter second of the rate, at most 128 KiB: a fast
      // link with a short round trip gets the 128 KiB, a slow one only what
      // the formula gives.
      {10'000'000, 1 * kMs, false, 131'072},
      {600'000, 20 * kMs, false, 131'072},
      {400'000, 20 * kMs, false, 100'000},
      {100'000, 20 * kMs, false, 69'536},
      {125'000, 120 * kMs, false, 95'536},
      {1e9, 1000 * kMs, false, 16'777'216},
      {1e300, 1000 * kMs, false, 16'777'216},  // beyond every integer
      {0, 50 * kMs, false, 524'288},
      {10'000'000, 0, false, 524'288},
      {-1, 50 * kMs, false, 524'288},
      {10'000'000, 50 * kMs, true, 16'384},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sendWindow(c.rate, c.srtt, c.stalled), c.want) << c.rate << " " << c.srtt;
  }
}

TEST(TunnelRules, UnsentLimitFollowsTheRate) {
  struct Case {
    double rate;
    int want;
  } cases[] = {
      {0, 131'072},           // no rate yet: what the socket was set up with
      {-5, 131'072},
      {125'000, 16'384},      // 1 Mbit/s: 3 KB in 25 ms, raised to 16 KiB
      {2'000'000, 50'000},    // 16 Mbit/s
      {6'250'000, 131'072},   // 50 Mbit/s: 156 KB, lowered to 128 KiB
  };
  for (auto& c : cases) EXPECT_EQ(unsentLimit(c.rate), c.want) << c.rate;
}

class IdleTunnels : public ::testing::Test {
 protected:
  void TearDown() override { s->Close(); }
  void renew(uint8_t b) {
    s->Close();
    s = NewSession(testSid(b));
  }
  std::shared_ptr<Tunnel> tunnel() {
    auto [a, b] = socketPair();
    ends.emplace_back(std::move(b));
    return TestPeer::idleTunnel(*s, ConnPtr(std::move(a)));
  }
  // Queues DATA so that the session's queued count is exactly n (>= 35).
  std::shared_ptr<Stream> queueExactly(uint64_t n) {
    auto [st, err] = s->Open("t:1");  // OPEN frame: 19 bytes
    uint64_t left = n - 19;
    Bytes data;
    while (left > 0) {
      uint64_t frame = std::min<uint64_t>(left, 16 + kMaxChunk);
      data.resize(data.size() + frame - 16);
      left -= frame;
    }
    st->Write(data.data(), data.size());
    EXPECT_EQ(TestPeer::queued(*s), n);
    return st;
  }

  std::shared_ptr<Session> s = NewSession(testSid(9));
  std::vector<std::unique_ptr<SocketConn>> ends;
};

TEST_F(IdleTunnels, LightLoadGoesToTheLowestRtt) {
  struct Case {
    const char* name;
    int64_t srtt1, srtt2;
    bool stalled1, full1;
    bool take1, take2;
  } cases[] = {
      {"20 ms beats 30 ms", 20 * kMs, 30 * kMs, false, false, true, false},
      {"equal ones both take", 20 * kMs, 20 * kMs, false, false, true, true},
      {"unmeasured counts as one second", 0, 900 * kMs, false, false, false, true},
      {"two unmeasured", 0, 0, false, false, true, true},
      {"a stalled faster one does not count", 20 * kMs, 30 * kMs, true, false, true, true},
      {"a full faster one does not count", 20 * kMs, 30 * kMs, false, true, false, true},
  };
  for (auto& c : cases) {
    renew(9);
    auto t1 = tunnel(), t2 = tunnel();
    TestPeer::set(*t1, c.srtt1, 0, c.full1 ? 600'000 : 0, 0);
    TestPeer::set(*t2, c.srtt2, 0, 0, 0);
    TestPeer::setStalled(*t1, c.stalled1);
    EXPECT_EQ(TestPeer::mayTake(*t1), c.take1) << c.name;
    EXPECT_EQ(TestPeer::mayTake(*t2), c.take2) << c.name;
  }
}

TEST_F(IdleTunnels, BacklogLetsEveryTunnelWithRoomTake) {
  struct Case {
    uint64_t queued;
    bool retx;
    bool slowTakes;
  } cases[] = {{32768, false, false}, {32769, false, true}, {100, true, true}};
  for (auto& c : cases) {
    renew(9);
    auto fast = tunnel(), slow = tunnel();
    TestPeer::set(*fast, 10 * kMs, 0, 0, 0);
    TestPeer::set(*slow, 90 * kMs, 0, 0, 0);
    queueExactly(c.queued);
    if (c.retx) {
      // A dead tunnel's unacknowledged frame waits for re-sending.
      auto dying = tunnel();
      TestPeer::set(*dying, 5 * kMs, 0, 0, 0);
      ASSERT_TRUE(TestPeer::take(*dying));
      dying->Kill();
      ASSERT_EQ(TestPeer::retx(*s).size(), 1u);
    }
    EXPECT_TRUE(TestPeer::mayTake(*fast)) << c.queued;
    EXPECT_EQ(TestPeer::mayTake(*slow), c.slowTakes) << c.queued;
  }
  // Frames to re-send avoid a stalled tunnel while another one is not stalled.
  renew(9);
  auto stalled = tunnel(), healthy = tunnel();
  queueExactly(100);
  ASSERT_TRUE(TestPeer::take(*stalled));
  TestPeer::setProgress(*stalled, Clock::now() - 1s);
  TestPeer::tick(*stalled, Clock::now());
  ASSERT_TRUE(stalled->IsStalled());
  ASSERT_EQ(TestPeer::retx(*s).size(), 1u);
  EXPECT_FALSE(TestPeer::mayTake(*stalled));
  EXPECT_TRUE(TestPeer::mayTake(*healthy));
  TestPeer::setStalled(*healthy, true);
  EXPECT_TRUE(TestPeer::mayTake(*stalled)) << "no better one left";

  // No room, no DATA, backlog or not; a dead tunnel takes nothing.
  auto full = tunnel();
  TestPeer::set(*full, 1 * kMs, 0, 524'288, 0);
  EXPECT_FALSE(TestPeer::mayTake(*full));
  TestPeer::set(*full, 1 * kMs, 0, 524'287, 0);
  EXPECT_TRUE(TestPeer::mayTake(*full));
  full->Kill();
  EXPECT_FALSE(TestPeer::mayTake(*full));
}

// With a backlog and estimates, a tunnel takes DATA only when it would
// arrive in time: sooner than over any other, or, allowing one resend by its
// TCP, before the others would have delivered all that waits.
TEST_F(IdleTunnels, BacklogGoesWhereItArrivesInTime) {
  struct T {
    int64_t srtt;
    double rate;
    uint64_t held;  // sent, not yet acknowledged
    bool stalled;
  };
  const T fast{10 * kMs, 6'250'000, 100'000, false};   // a cable, 50 Mbit/s
  const T crawl{120 * kMs, 125'000, 0, false};        // a lossy phone link, 1 Mbit/s
  const T phone{120 * kMs, 2'500'000, 200'000, false};  // a clean one, 20 Mbit/s
  const T fresh{0, 0, 0, false};
  struct Case {
    const char* name;
    std::vector<T> tunnels;
    uint64_t queued;
    bool retx;
    std::vector<bool> take;
  } cases[] = {
      {"a crawling link waits while the cable delivers the backlog sooner",
       {fast, crawl}, 1'000'000, false, {true, false}},
      {"with a deep backlog it helps", {fast, crawl}, 4'000'000, false, {true, true}},
      {"not once it holds much", {fast, {120 * kMs, 125'000, 64'000, false}}, 4'000'000, false,
       {true, false}},
      {"a clean slow link takes a share of a 2 MB backlog", {fast, phone}, 2'000'000, false,
       {true, true}},
      {"but not of 1 MB, which the cable delivers by itself sooner", {fast, phone}, 1'000'000,
       false, {true, false}},
      {"a frame to send again goes only where it arrives first", {fast, phone}, 4'000'000, true,
       {true, false}},
      {"the faster one stalled: the other takes", {{10 * kMs, 6'250'000, 100'000, true}, crawl},
       1'000'000, false, {false, true}},
      {"equal crawling links with a small backlog both take", {crawl, crawl}, 40'000, false,
       {true, true}},
      {"a fresh tunnel takes enough to measure itself", {fast, fresh}, 1'000'000, false,
       {true, true}},
      {"and no more", {fast, {0, 0, 131'072, false}}, 1'000'000, false, {true, false}},
      {"nor frames to send again while another one is measured", {fast, fresh}, 1'000'000, true,
       {true, false}},
      {"unmeasured alike share frames to send again", {fresh, fresh}, 1'000'000, true,
       {true, true}},
  };
  for (auto& c : cases) {
    renew(9);
    std::vector<std::shared_ptr<Tunnel>> ts;
    for (const T& t : c.tunnels) {
      ts.push_back(tunnel());
      TestPeer::set(*ts.back(), t.srtt, t.rate, t.held, 0);
      TestPeer::setStalled(*ts.back(), t.stalled);
    }
    auto st = queueExactly(c.queued);
    if (c.retx) TestPeer::pushRetx(*s, mkFrame(kData, 0, 1, 99, std::string(100, 'x')));
    for (size_t i = 0; i < ts.size(); i++) {
      EXPECT_EQ(TestPeer::mayTake(*ts[i]), c.take[i]) << c.name << ": tunnel " << i;
    }
  }
}

// A link back from a silent cut: the PINGs it sent meanwhile come back with
// the length of the silence as their round trip. The link must take DATA
// again at once, not only once those have been smoothed away.
TEST_F(IdleTunnels, ALinkBackFromACutTakesDataAtOnce) {
  auto ns = [](Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - startTime()).count());
  };
  auto fast = tunnel(), other = tunnel();
  const Clock::time_point t0 = Clock::now();
  TestPeer::pong(*fast, ns(t0) - 10 * kMs, ns(t0));  // a cable: 10 ms
  TestPeer::set(*fast, TestPeer::srtt(*fast), 6'250'000, 100'000, 0);
  TestPeer::set(*other, 40 * kMs, 3'750'000, 150'000, 0);
  TestPeer::setFlight(*fast, 100'000, {100'000});
  TestPeer::setProgress(*fast, t0);
  TestPeer::tick(*fast, t0 + 700ms);  // cut since t0
  ASSERT_TRUE(fast->IsStalled());
  TestPeer::clearRetx(*s);  // the other tunnel sent the copies
  // Answered while still cut off: no sample of the path.
  TestPeer::pong(*fast, ns(t0 + 500ms), ns(t0 + 2900ms));
  TestPeer::ack(*fast, 100'000, t0 + 3s);  // back
  ASSERT_FALSE(fast->IsStalled());
  for (auto sent : {1500ms, 2500ms}) TestPeer::pong(*fast, ns(t0 + sent), ns(t0 + 3010ms));
  TestPeer::pong(*fast, ns(t0 + 3200ms), ns(t0 + 3211ms));
  EXPECT_GT(TestPeer::srtt(*fast), 300 * kMs);  // what the stall time goes by
  auto st = queueExactly(1'000'000);
  EXPECT_TRUE(TestPeer::mayTake(*fast));
}

// A tunnel that carried a request and then nothing for seconds: its plain
// rate takes that pause as its sample and is tiny. With a backlog the tunnel
// must still take DATA, and measure itself again, instead of being judged by
// the pause and left out for good.
TEST_F(IdleTunnels, ATunnelThatSatIdleIsNotTakenForSlow) {
  auto idle = tunnel(), other = tunnel();
  const Clock::time_point t0 = Clock::now();
  TestPeer::set(*other, 40 * kMs, 3'750'000, 150'000, 0);
  TestPeer::set(*idle, 10 * kMs, 0, 100, 0);
  TestPeer::ack(*idle, 100, t0);
  TestPeer::setFlight(*idle, 300, {300});
  TestPeer::ack(*idle, 300, t0 + 5s);
  EXPECT_NEAR(TestPeer::rate(*idle), 40, 1);  // 200 bytes in 5 s
  auto st = queueExactly(1'000'000);
  EXPECT_TRUE(TestPeer::mayTake(*idle));
}

// A fast tunnel whose DATA is all acknowledged a few milliseconds after it
// was taken, again and again: no span in flight alone is long enough for a
// rate sample, together they are; and before its first PONG (a second after
// the start) the ACKs give it a round trip. Unmeasured, it would never be
// let hold more than a fresh tunnel, however fast it is.
TEST_F(IdleTunnels, AFastTunnelDrainedByEveryAckMeasuresItself) {
  constexpr uint64_t kFrame = 16 + kMaxChunk;
  struct Case {
    const char* name;
    int64_t srtt;
  } cases[] = {
      {"with a round trip from its PONGs", 10 * kMs},
      {"before its first PONG", 0},
  };
  for (auto& c : cases) {
    renew(9);
    auto fast = tunnel(), other = tunnel();
    TestPeer::set(*other, 40 * kMs, 3'750'000, 150'000, 0);
    TestPeer::set(*fast, c.srtt, 0, 0, 0);
    auto st = queueExactly(4'000'000);
    const Clock::time_point t0 = Clock::now();
    // Four frames in 5 ms out of every 10 ms: 13 MB/s while in flight.
    for (int i = 0; i < 12; i++) {
      const Clock::time_point at = t0 + i * 10ms;
      for (int k = 0; k < 4; k++) ASSERT_TRUE(TestPeer::take(*fast, nullptr, at)) << c.name << ": " << i;
      TestPeer::ack(*fast, TestPeer::tunnelSent(*fast), at + 5ms);
    }
    for (uint64_t held = 0; held < 160'000; held += kFrame) {
      ASSERT_TRUE(TestPeer::take(*fast, nullptr, t0 + 120ms)) << c.name << ": " << held;
    }
  }
}

// Control frames go over tunnels on which the peer is heard: a WINDOW held
// by a link that went silent would keep the peer waiting as long.
TEST_F(IdleTunnels, ControlFramesGoWhereThePeerIsHeard) {
  struct Case {
    const char* name;
    std::vector<int> silentMs;  // since the reader last took in a frame
    std::vector<bool> stalled;
    std::vector<bool> take;
  } cases[] = {
      {"all heard", {0, 0, 0}, {false, false, false}, {true, true, true}},
      {"one silent for 300 ms", {300, 0, 5}, {false, false, false}, {false, true, true}},
      {"a little behind the others", {90, 0, 0}, {false, false, false}, {true, true, true}},
      {"all silent alike (an idle session)", {900, 950, 900}, {false, false, false},
       {true, true, true}},
      {"only a silent one is heard less than the others", {2000, 900, 0}, {false, false, false},
       {false, false, true}},
      {"a stalled one, while another is not", {0, 0, 0}, {true, false, false},
       {false, true, true}},
      {"the freshest stalled: the others still take", {300, 0, 300}, {false, true, false},
       {true, false, true}},
      {"all stalled", {0, 300, 0}, {true, true, true}, {true, true, true}},
  };
  for (auto& c : cases) {
    renew(9);
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Tunnel>> ts;
    for (size_t i = 0; i < c.silentMs.size(); i++) {
      ts.push_back(tunnel());
      TestPeer::setHeard(*ts.back(), now - std::chrono::milliseconds(c.silentMs[i]));
      TestPeer::setStalled(*ts.back(), c.stalled[i]);
    }
    for (size_t i = 0; i < ts.size(); i++) {
      EXPECT_EQ(TestPeer::mayTakeCtrl(*ts[i]), c.take[i]) << c.name << ": tunnel " << i;
    }
  }
}

TEST_F(IdleTunnels, AckClearsFlightWithinBounds) {
  auto t = tunnel();
  auto now = Clock::now();
  TestPeer::setFlight(*t, 300, {100, 200, 300});
  TestPeer::setStalled(*t, true);
  struct Step {
    uint64_t ack;
    uint64_t acked;
    std::vector<uint64_t> fly;
  } steps[] = {
      {250, 250, {300}},
      {250, 250, {300}},  // not above acked
      {400, 250, {300}},  // above sent
      {0, 250, {300}},
      {300, 300, {}},
  };
  for (auto& st : steps) {
    TestPeer::ack(*t, st.ack, now);
    EXPECT_EQ(TestPeer::acked(*t), st.acked) << st.ack;
    EXPECT_EQ(TestPeer::flyEnds(*t), st.fly) << st.ack;
  }
  EXPECT_FALSE(t->IsStalled());
}

TEST_F(IdleTunnels, RateFromAckSamples) {
  auto t = tunnel();
  auto t0 = Clock::now();
  TestPeer::set(*t, 0, 0, 10'000'000, 0);
  struct Step {
    Clock::duration at;
    uint64_t ack;
    double rate;
  } steps[] = {
      {0ms, 1000, 0},                  // base only
      {30ms, 51000, 0},                // too soon after the base
      {60ms, 121000, 2'000'000},       // 120,000 bytes in 60 ms, taken as it is
      {160ms, 221000, 1'750'000},      // 1,000,000 blended in by a quarter
      {200ms, 300000, 1'750'000},      // 40 ms: no sample
  };
  for (auto& st : steps) {
    TestPeer::ack(*t, st.ack, t0 + st.at);
    EXPECT_NEAR(TestPeer::rate(*t), st.rate, 1e-6) << st.ack;
  }
}

TEST_F(IdleTunnels, SrttFromPongs) {
  auto t = tunnel();
  const uint64_t now = 100'000 * kMs;
  struct Step {
    uint64_t pingNum;
    int64_t srtt;
  } steps[] = {
      {now - 40 * kMs, 40 * kMs},     // first sample taken as it is
      {now - 80 * kMs, 45 * kMs},     // (80 + 7 * 40) / 8
      {now + 5 * kMs, 45 * kMs},      // from the future
      {now, 45 * kMs},                // zero
      {now - 60'000 * kMs, 45 * kMs},  // 60 s
      {now - 59'999 * kMs, (59'999 * kMs + 7 * 45 * kMs) / 8},
  };
  for (auto& st : steps) {
    TestPeer::pong(*t, st.pingNum, now);
    EXPECT_EQ(TestPeer::srtt(*t), st.srtt) << st.pingNum;
  }
}

TEST_F(IdleTunnels, StallAfterTheLargerOf600msAndThreeRtts) {
  struct Case {
    int64_t srtt;
    Clock::duration quiet;
    bool stalled;
  } cases[] = {
      {100 * kMs, 600ms, false}, {100 * kMs, 601ms, true}, {0, 601ms, true},
      {300 * kMs, 900ms, false}, {300 * kMs, 901ms, true},
  };
  for (auto& c : cases) {
    renew(9);
    auto t = tunnel();
    auto t0 = Clock::now();
    TestPeer::set(*t, c.srtt, 0, 100, 0);
    TestPeer::setFlight(*t, 100, {100});
    TestPeer::setProgress(*t, t0);
    TestPeer::tick(*t, t0 + c.quiet);
    EXPECT_EQ(t->IsStalled(), c.stalled) << c.srtt << " " << c.quiet.count();
  }
  // Nothing in flight is progress.
  auto t = tunnel();
  auto t0 = Clock::now();
  TestPeer::setProgress(*t, t0);
  TestPeer::tick(*t, t0 + 5s);
  TestPeer::setFlight(*t, 100, {100});
  TestPeer::tick(*t, t0 + 5s + 500ms);
  EXPECT_FALSE(t->IsStalled());
}

TEST_F(IdleTunnels, StallCopiesFlightOnlyWhenAnotherTunnelLives) {
  auto a = tunnel();
  auto t0 = Clock::now();
  TestPeer::setFlight(*a, 300, {100, 200, 300});
  TestPeer::setProgress(*a, t0);
  TestPeer::tick(*a, t0 + 1s);
  EXPECT_TRUE(a->IsStalled());
  EXPECT_TRUE(TestPeer::retx(*s).empty()) << "alone: it only shrinks its window";

  auto b = tunnel();
  TestPeer::setStalled(*a, false);
  TestPeer::tick(*a, t0 + 2s);
  TestPeer::tick(*a, t0 + 3s);
  EXPECT_EQ(TestPeer::retx(*s).size(), 3u) << "copied once";
  EXPECT_EQ(TestPeer::flyEnds(*a).size(), 3u) << "and kept in flight";

  TestPeer::ack(*a, 100, t0 + 3s);
  EXPECT_FALSE(a->IsStalled());
  TestPeer::tick(*a, t0 + 4s);
  auto retx = TestPeer::retx(*s);
  ASSERT_EQ(retx.size(), 5u) << "copied again after a new stall";
  EXPECT_EQ(retx[3].Num, 200u);
  EXPECT_EQ(retx[4].Num, 300u);

  // A dead tunnel is not another live one.
  renew(9);
  auto c = tunnel(), d = tunnel();
  d->Kill();
  TestPeer::setFlight(*c, 100, {100});
  TestPeer::setProgress(*c, t0);
  TestPeer::tick(*c, t0 + 1s);
  EXPECT_TRUE(TestPeer::retx(*s).empty());
}

TEST_F(IdleTunnels, KillGivesFlightBackFirst) {
  auto [st, err] = s->Open("k:1");
  TestPeer::setConsumed(*st, 777);
  auto a = tunnel(), b = tunnel();
  st->Write(std::string(40000, 'k'));
  Frame f;
  ASSERT_TRUE(TestPeer::take(*a, &f));  // OPEN
  ASSERT_TRUE(TestPeer::take(*a, &f));  // seq 1
  ASSERT_TRUE(TestPeer::take(*b, &f));  // seq 2, in b's flight
  b->Kill();
  ASSERT_EQ(TestPeer::retx(*s).size(), 1u);
  a->Kill();
  std::vector<uint64_t> order;
  for (auto& r : TestPeer::retx(*s)) order.push_back(r.Num);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
  size_t windows = 0;
  for (auto& c : TestPeer::ctrl(*s)) {
    EXPECT_EQ(c.Type, kWindow);
    EXPECT_EQ(c.Num, 777u);
    windows++;
  }
  EXPECT_EQ(windows, 2u);
  EXPECT_TRUE(a->Dead());
  EXPECT_TRUE(a->Done()->isSet());
  EXPECT_EQ(s->tunnelCount(), 0u);
  // A second Kill does nothing.
  a->Kill();
  EXPECT_EQ(TestPeer::retx(*s).size(), 3u);
  EXPECT_EQ(TestPeer::ctrl(*s).size(), 2u);

  // Once the session is closed a Kill moves nothing.
  renew(9);
  auto [st2, e2] = s->Open("k:2");
  TestPeer::setConsumed(*st2, 5);
  auto c = tunnel();
  ASSERT_TRUE(TestPeer::take(*c));
  TestPeer::setClosed(*s);
  c->Kill();
  EXPECT_TRUE(TestPeer::retx(*s).empty());
  EXPECT_TRUE(TestPeer::ctrl(*s).empty());
  s->ResetStreams();  // the forced close skipped Close's clean-up
}

// ---- whole tunnels against a raw peer ----

class RawTunnel : public ::testing::Test {
 protected:
  std::shared_ptr<Stream> open(const std::string& target = "raw:1") {
    auto [st, err] = s->Open(target);
    EXPECT_FALSE(err);
    return st;
  }
  void TearDown() override {
    s->Close();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
  }
  void renew(uint8_t b) {
    s->Close();
    s = NewSession(testSid(b));
  }
  std::shared_ptr<Session> s = NewSession(testSid(7));
};

TEST_F(RawTunnel, PongGoesBackOnThePingsTunnel) {
  auto one = addRawTunnel(*s), two = addRawTunnel(*s);
  ASSERT_TRUE(two.peer->send(mkFrame(kPing, 0, 0, 0x1122334455667788ull)));
  Frame f;
  ASSERT_TRUE(two.peer->nextOf(kPong, f));
  EXPECT_EQ(f.Num, 0x1122334455667788ull);
  EXPECT_EQ(f.Stream, 0u);
  EXPECT_FALSE(one.peer->nextOf(kPong, f, 300ms));
}

// A session's tunnels go on loops of their own, as long as there are loops
// for them, so that their TLS work runs on cores of their own; what one of
// them alone has to send (a PONG) still gets out on its own loop.
TEST_F(RawTunnel, TunnelsOfASessionRunOnLoopsOfTheirOwn) {
  ASSERT_TRUE(waitTunnelTasks(after(testing::kHang)));  // none of earlier tests left on a loop
  std::vector<PeerPair> ts;
  std::set<size_t> loops;
  for (int i = 0; i < 3; i++) {
    ts.push_back(addRawTunnel(*s));
    loops.insert(TestPeer::loopIndex(*ts.back().tunnel));
  }
  EXPECT_EQ(loops.size(), std::min<size_t>(3, muxLoopCount()));
  for (size_t i = 0; i < ts.size(); i++) {
    ts[i].peer->send(mkFrame(kPing, 0, 0, 100 + i));
    Frame f;
    ASSERT_TRUE(ts[i].peer->nextOf(kPong, f)) << i;
    EXPECT_EQ(f.Num, 100 + i);
  }
}

TEST_F(RawTunnel, PeerThatNeverReadsGetsOnlyTheNewestAnswers) {
  // PINGs and DATA for a stream nobody has, from a peer that reads nothing:
  // the writer is soon stuck on the full socket, and what waits for it is
  // one PONG (the newest) and one ACK (the whole count), not one per frame.
  auto t = addRawTunnel(*s);
  constexpr int kPings = 100000, kData = 2000;
  constexpr uint64_t kLast = 0xABCDEF;
  {
    BufWriter w(t.peer->conn(), 1 << 20);
    for (int i = 0; i < kPings; i++) ASSERT_FALSE(writeFrame(w, mkFrame(kPing, 0, 0, i + 1)));
    ASSERT_FALSE(writeFrame(w, mkFrame(kPing, 0, 0, kLast)));
    for (int i = 0; i < kData; i++)
      ASSERT_FALSE(writeFrame(w, mkFrame(vd::mux::kData, 0, 4242, i, std::string(500, 'd'))));
    ASSERT_FALSE(w.Flush());
  }
  const uint64_t total = kData * (kHeaderLen + 500);
  // Every frame has been handled once the last DATA is counted.
  ASSERT_TRUE(eventually([&] { return TestPeer::recv(*t.tunnel) == total; }));
  EXPECT_LE(TestPeer::own(*t.tunnel).size(), 3u);  // ACK, PONG, perhaps our PING

  // Reading again, the peer gets far fewer answers than it asked for, the
  // newest last.
  int pongs = 0;
  uint64_t lastPong = 0, lastAck = 0;
  Frame f;
  while ((lastPong != kLast || lastAck != total) && t.peer->next(f)) {
    if (f.Type == kPong) pongs++, lastPong = f.Num;
    if (f.Type == kAck) lastAck = f.Num;
  }
  EXPECT_EQ(lastPong, kLast);
  EXPECT_EQ(lastAck, total);
  EXPECT_LT(pongs, kPings / 2);
  EXPECT_FALSE(t.tunnel->Dead());
}

TEST_F(RawTunnel, FirstPingAfterOneSecondAndItsPongSetsTheRtt) {
  auto start = Clock::now();
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->nextOf(kPing, f));
  auto at = Clock::now() - start;
  EXPECT_GE(at, 950ms);
  // Late on a loaded machine, but not by the read-idle time.
  EXPECT_LT(at, Timing().readIdle - 2s);
  EXPECT_EQ(TestPeer::srtt(*t.tunnel), 0);
  t.peer->send(mkFrame(kPong, 0, 0, f.Num));
  ASSERT_TRUE(eventually([&] { return TestPeer::srtt(*t.tunnel) > 0; }));
  // No longer than from the PING's earliest time to now.
  const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start - 950ms);
  EXPECT_LT(TestPeer::srtt(*t.tunnel), bound.count());
}

TEST_F(RawTunnel, ReceivedFramesAreAcknowledgedAndReordered) {
  auto st = open();
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->nextOf(kData, f));  // the OPEN
  uint32_t id = st->id();
  std::vector<Frame> frames = {
      mkFrame(kData, 0, id, 1, "second "), mkFrame(kData, 0, id, 0, "first "),
      mkFrame(kData, 0, id, 1, "second "),       // duplicate
      mkFrame(kData, 0, 4242, 0, "nobody's"),    // unknown stream
      mkFrame(kWindow, 0, 4242, 99),
      mkFrame(kRst, 0, 4244, 0),
      mkFrame(kData, 0, id, 2, "third"), mkFrame(kData, kFlagFin, id, 3),
  };
  uint64_t total = 0;
  for (auto& fr : frames) {
    if (fr.Type == kData) total += fr.wireLen();
    ASSERT_TRUE(t.peer->send(fr));
  }
  std::string all;
  Bytes buf(100);
  for (;;) {
    IoResult r = st->Read(buf.data(), buf.size());
    if (r.err) {
      EXPECT_TRUE(r.err.is_eof()) << r.err.message();
      break;
    }
    all.append(buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(all, "first second third");
  // The ACKs count every DATA frame received, dropped ones too.
  uint64_t last = 0;
  while (last < total && t.peer->nextOf(kAck, f, 2s)) last = f.Num;
  EXPECT_EQ(last, total);
}

TEST_F(RawTunnel, ResetMidStream) {
  auto st = open();
  auto t = addRawTunnel(*s);
  t.peer->send(mkFrame(kData, 0, st->id(), 0, "partial"));
  t.peer->send(mkFrame(kRst, 0, st->id(), 0));
  ASSERT_TRUE(eventually([&] { return s->StreamCount() == 0; }));
  Bytes buf(100);
  IoResult r = st->Read(buf.data(), buf.size());
  EXPECT_EQ(r.n, 7u);
  r = st->Read(buf.data(), buf.size());
  EXPECT_EQ(r.err.kind(), ErrKind::kReset);
  EXPECT_EQ(st->Write(std::string("more")).err.kind(), ErrKind::kReset);
}

TEST_F(RawTunnel, WriterStopsAtThePeersWindow) {
  auto st = open();
  auto t = addRawTunnel(*s);
  const size_t total = 8u << 20;
  auto w = std::async(std::launch::async, [&] {
    Bytes data(total, 'w');
    return st->Write(data.data(), data.size());
  });
  // Ends a Write still blocked before the future waits for it.
  ScopeExit closeFirst([&] { s->Close(); });
  // Reads and acknowledges DATA until `want` data bytes came in all.
  uint64_t wire = 0, got = 0;
  auto takeUpTo = [&](uint64_t want) {
    Frame f;
    while (got < want && t.peer->next(f, 10s)) {
      if (f.Type != kData) continue;
      wire += f.wireLen();
      if (f.Flag == kFlagData) got += f.dataLen();
      t.peer->send(mkFrame(kAck, 0, 0, wire));
    }
    return got;
  };
  // Once the reader answered this PING, it has handled every frame before.
  uint64_t pings = 0;
  auto handled = [&] {
    t.peer->send(mkFrame(kPing, 0, 0, ++pings));
    Frame f;
    while (t.peer->next(f, 10s)) {
      if (f.Type == kPong && f.Num == pings) return true;
      if (f.Type == kData) wire += f.wireLen(), got += f.Flag == kFlagData ? f.dataLen() : 0;
    }
    return false;
  };
  // The Write holds where the window ends: the session took no more.
  EXPECT_EQ(takeUpTo(kStreamWindow + kMaxChunk), kStreamWindow + kMaxChunk);
  EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + kMaxChunk);
  EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  // A WINDOW that does not raise the count is ignored.
  t.peer->send(mkFrame(kWindow, 0, st->id(), 0));
  ASSERT_TRUE(handled());
  EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + kMaxChunk);
  t.peer->send(mkFrame(kWindow, 0, st->id(), 1u << 20));
  const uint64_t second = kStreamWindow + (1u << 20) + kMaxChunk;
  EXPECT_EQ(takeUpTo(second), second);
  t.peer->send(mkFrame(kWindow, 0, st->id(), 1u << 20));
  ASSERT_TRUE(handled());
  EXPECT_EQ(got, second);
  EXPECT_EQ(TestPeer::sent(*st), second);
  t.peer->send(mkFrame(kWindow, 0, st->id(), total));
  EXPECT_EQ(takeUpTo(total), total);
  ASSERT_TRUE(finishes(w));
  EXPECT_EQ(w.get().n, total);
}

TEST_F(RawTunnel, NewTunnelReannouncesWindows) {
  auto a = open(), b = open();
  TestPeer::data(*s, mkFrame(kData, 0, a->id(), 0, "12345"));
  Bytes buf(10);
  a->Read(buf.data(), buf.size());
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->next(f));
  EXPECT_EQ(f.Type, kWindow);
  EXPECT_EQ(f.Stream, a->id());
  EXPECT_EQ(f.Num, 5u);
}

TEST_F(RawTunnel, DeathByInputAndSilence) {
  // Far more than a PING's round trip, even on a loaded machine, and far
  // less than the usual read-idle time.
  Timing fast;
  fast.readIdle = 3s;
  fast.tick = 100ms;  // a PING every 500 ms
  s->setTiming(fast);
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> peer;  // runs until the tunnel ends
    bool dies;
  };
  std::vector<Case> cases = {
      {"silent", [](RawPeer& p) { Frame f; while (p.next(f, 10s)) {} }, true},
      {"answers PINGs",
       [](RawPeer& p) {
         Frame f;
         while (p.next(f, 10s))
           if (f.Type == kPing) p.send(mkFrame(kPong, 0, 0, f.Num));
       },
       false},
      {"bad frame type",
       [](RawPeer& p) {
         Bytes bad(16, 0);
         bad[0] = 7;
         p.conn().Write(bad.data(), bad.size());
         Frame f;
         while (p.next(f, 10s)) {}
       },
       true},
      {"end of input", [](RawPeer& p) { EXPECT_FALSE(p.conn().CloseWrite()); Frame f; while (p.next(f, 10s)) {} }, true},
  };
  for (auto& c : cases) {
    auto start = Clock::now();
    auto t = addRawTunnel(*s);
    std::thread peer([&] { c.peer(*t.peer); });
    // One that lives is watched for twice its read-idle time.
    bool died = t.tunnel->Done()->waitFor(c.dies ? Clock::duration(testing::kHang) : 2 * fast.readIdle);
    EXPECT_EQ(died, c.dies) << c.name;
    if (std::string(c.name) == "silent") {
      auto took = Clock::now() - start;
      EXPECT_GE(took, fast.readIdle);
      EXPECT_LT(took, Timing().readIdle) << "not the usual time";
    }
    t.tunnel->Kill();
    EXPECT_TRUE(t.tunnel->Dead());
    peer.join();
  }
}

// A connection whose reads or writes fail by throwing, as a bug or an
// allocation failure deep inside would.
class ThrowingConn : public Conn {
 public:
  ThrowingConn(ConnPtr c, bool onRead, bool onWrite) : c_(std::move(c)), onRead_(onRead), onWrite_(onWrite) {}
  IoResult Read(uint8_t* p, size_t n) override {
    IoResult r = c_->Read(p, n);
    if (onRead_ && r.n > 0) throw std::runtime_error("read blew up");
    return r;
  }
  IoResult Write(const uint8_t* p, size_t n) override {
    if (onWrite_) throw std::runtime_error("write blew up");
    return c_->Write(p, n);
  }
  using Conn::Write;
  int PollFd() const override { return c_->PollFd(); }
  IoResult TryRead(uint8_t* p, size_t n) override {
    IoResult r = c_->TryRead(p, n);
    if (onRead_ && r.n > 0) throw std::runtime_error("read blew up");
    return r;
  }
  IoResult TryWrite(const uint8_t* p, size_t n) override {
    if (onWrite_ && n > 0) throw std::runtime_error("write blew up");
    return c_->TryWrite(p, n);
  }
  bool WritePending() override { return c_->WritePending(); }
  void Close() override { c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { c_->SetWriteDeadline(d); }

 private:
  ConnPtr c_;
  const bool onRead_, onWrite_;
};

TEST_F(RawTunnel, TaskThatThrowsKillsItsTunnel) {
  struct Case {
    const char* name;
    bool onRead, onWrite;
  } cases[] = {{"reader", true, false}, {"writer", false, true}};
  for (auto& c : cases) {
    renew(11);
    auto [a, b] = socketPair();
    RawPeer peer(std::shared_ptr<SocketConn>(std::move(b)));
    ::testing::internal::CaptureStderr();
    auto t = s->AddTunnel(std::make_shared<ThrowingConn>(ConnPtr(std::move(a)), c.onRead, c.onWrite));
    auto st = open();  // something for the writer
    peer.send(mkFrame(kPing, 0, 0, 1));  // something for the reader
    EXPECT_TRUE(t->Done()->waitFor(testing::kHang)) << c.name;
    EXPECT_TRUE(t->Dead()) << c.name;
    EXPECT_EQ(s->tunnelCount(), 0u) << c.name;
    s->Close();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang))) << c.name << ": a task of the tunnel still runs";
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("blew up"), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(RawTunnel, BlockedWriteKillsTheTunnel) {
  Timing fast;
  fast.writeBlock = 300ms;
  s->setTiming(fast);
  auto st = open();
  auto t = addRawTunnel(*s);  // the peer never reads
  st->Write(Bytes(2u << 20).data(), 2u << 20);
  ASSERT_TRUE(t.tunnel->Done()->waitFor(testing::kHang));
}

TEST_F(RawTunnel, FlightMovesToTheOtherTunnels) {
  // On a stall the frames are copied; the stalled tunnel stays up.
  auto st = open();
  auto one = addRawTunnel(*s);
  Frame f;
  st->Write(std::string(100, 'x'));
  ASSERT_TRUE(one.peer->nextOf(kData, f));  // the OPEN and the data, never acknowledged
  ASSERT_TRUE(one.peer->nextOf(kData, f));
  auto two = addRawTunnel(*s);
  std::vector<uint64_t> seqs;
  while (seqs.size() < 2 && two.peer->nextOf(kData, f, 3s)) seqs.push_back(f.Num);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1})) << "the OPEN again, then the data";
  EXPECT_TRUE(one.tunnel->IsStalled());
  EXPECT_FALSE(one.tunnel->Dead());

  // On a death the flight goes out again first.
  renew(8);
  auto st2 = open();
  auto three = addRawTunnel(*s);
  st2->Write(std::string(30000, 'y'));
  std::vector<uint64_t> first;
  while (first.size() < 3 && three.peer->nextOf(kData, f)) first.push_back(f.Num);
  ASSERT_EQ(first.size(), 3u);
  auto four = addRawTunnel(*s);
  three.tunnel->Kill();
  st2->Write(std::string(10, 'z'));
  std::vector<uint64_t> again;
  while (again.size() < 4 && four.peer->nextOf(kData, f)) again.push_back(f.Num);
  EXPECT_EQ(again, (std::vector<uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vd::mux

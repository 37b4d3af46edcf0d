// The taking rule over the estimates of a session's tunnels, without
// sessions or tunnels: which of them take DATA and control frames.
#include "core/mux/taking_rule.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/mux/frame.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;
constexpr uint64_t kFrame = kHeaderLen + kMaxChunk;
constexpr auto kStallMin = 600ms;

// A tunnel as a test sets it up: round trip, rate (both the plain one and
// the one the rule goes by), bytes in flight.
TunnelEstimates measured(int64_t srtt, double rate, uint64_t held, bool stalled = false) {
  TunnelEstimates e;
  e.srtt = srtt;
  e.rate = e.pathRate = rate;
  e.sent = held;
  e.stalled = stalled;
  return e;
}

std::vector<const TunnelEstimates*> all(const std::vector<TunnelEstimates>& ts) {
  std::vector<const TunnelEstimates*> v;
  for (auto& t : ts) v.push_back(&t);
  return v;
}

// What one stream's Write of `n` bytes on the wire queues, frame by frame:
// its OPEN (19 bytes with the target "t:1"), then full chunks, the last one
// shorter.
class Queue {
 public:
  explicit Queue(uint64_t n) : queued_(n) {
    frames_.push_back(19);
    for (uint64_t left = n - 19; left > 0;) {
      const uint64_t f = std::min(left, kFrame);
      frames_.push_back(f);
      left -= f;
    }
  }
  Waiting waiting(bool resend = false) const { return {queued_, resend}; }
  // Takes the next frame for `t` at `at`, as a tunnel writer does.
  void take(TunnelEstimates& t, Clock::time_point at) {
    t.onTake(frames_.front(), at);
    queued_ -= frames_.front();
    frames_.pop_front();
  }

 private:
  uint64_t queued_;
  std::deque<uint64_t> frames_;
};

TEST(TakingRule, LightLoadGoesToTheLowestRtt) {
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
    std::vector<TunnelEstimates> ts = {measured(c.srtt1, 0, c.full1 ? 600'000 : 0, c.stalled1),
                                       measured(c.srtt2, 0, 0)};
    EXPECT_EQ(mayTakeData(ts[0], all(ts), {}), c.take1) << c.name;
    EXPECT_EQ(mayTakeData(ts[1], all(ts), {}), c.take2) << c.name;
  }
}

TEST(TakingRule, BacklogLetsEveryTunnelWithRoomTake) {
  struct Case {
    uint64_t queued;
    bool resend;
    bool slowTakes;
  } cases[] = {{32768, false, false}, {32769, false, true}, {81, true, true}};
  for (auto& c : cases) {
    std::vector<TunnelEstimates> ts = {measured(10 * kMs, 0, 0), measured(90 * kMs, 0, 0)};
    const Waiting w{c.queued, c.resend};
    EXPECT_TRUE(mayTakeData(ts[0], all(ts), w)) << c.queued;
    EXPECT_EQ(mayTakeData(ts[1], all(ts), w), c.slowTakes) << c.queued;
  }
  // No room, no DATA, backlog or not.
  for (const Waiting w : {Waiting{}, Waiting{1'000'000, false}, Waiting{100, true}}) {
    std::vector<TunnelEstimates> ts = {measured(1 * kMs, 0, 524'288)};
    EXPECT_FALSE(mayTakeData(ts[0], all(ts), w));
    ts[0].sent = 524'287;
    EXPECT_TRUE(mayTakeData(ts[0], all(ts), w));
  }
}

// With a backlog and estimates, a tunnel takes DATA only when it would
// arrive in time: sooner than over any other, or, allowing one resend by its
// TCP, before the others would have delivered all that waits.
TEST(TakingRule, BacklogGoesWhereItArrivesInTime) {
  const TunnelEstimates fast = measured(10 * kMs, 6'250'000, 100'000);  // a cable, 50 Mbit/s
  const TunnelEstimates crawl = measured(120 * kMs, 125'000, 0);  // a lossy phone link, 1 Mbit/s
  const TunnelEstimates phone = measured(120 * kMs, 2'500'000, 200'000);  // a clean one, 20 Mbit/s
  const TunnelEstimates fresh;
  struct Case {
    const char* name;
    std::vector<TunnelEstimates> tunnels;
    uint64_t queued;
    bool resend;
    std::vector<bool> take;
  } cases[] = {
      {"a crawling link waits while the cable delivers the backlog sooner",
       {fast, crawl},
       1'000'000,
       false,
       {true, false}},
      {"with a deep backlog it helps", {fast, crawl}, 4'000'000, false, {true, true}},
      {"not once it holds much",
       {fast, measured(120 * kMs, 125'000, 64'000)},
       4'000'000,
       false,
       {true, false}},
      {"a clean slow link takes a share of a 2 MB backlog",
       {fast, phone},
       2'000'000,
       false,
       {true, true}},
      {"but not of 1 MB, which the cable delivers by itself sooner",
       {fast, phone},
       1'000'000,
       false,
       {true, false}},
      {"a frame to send again goes only where it arrives first",
       {fast, phone},
       4'000'000,
       true,
       {true, false}},
      {"the faster one stalled: the other takes",
       {measured(10 * kMs, 6'250'000, 100'000, true), crawl},
       1'000'000,
       false,
       {false, true}},
      {"equal crawling links with a small backlog both take",
       {crawl, crawl},
       40'000,
       false,
       {true, true}},
      {"a fresh tunnel takes enough to measure itself",
       {fast, fresh},
       1'000'000,
       false,
       {true, true}},
      {"and no more", {fast, measured(0, 0, 131'072)}, 1'000'000, false, {true, false}},
      {"nor frames to send again while another one is measured",
       {fast, fresh},
       1'000'000,
       true,
       {true, false}},
      {"unmeasured alike share frames to send again",
       {fresh, fresh},
       1'000'000,
       true,
       {true, true}},
  };
  for (auto& c : cases) {
    const Waiting w{c.queued, c.resend};
    for (size_t i = 0; i < c.tunnels.size(); i++) {
      EXPECT_EQ(mayTakeData(c.tunnels[i], all(c.tunnels), w), c.take[i])
          << c.name << ": tunnel " << i;
    }
  }
}

// A link back from a silent cut: the PINGs it sent meanwhile come back with
// the length of the silence as their round trip. The link must take DATA
// again at once, not only once those have been smoothed away.
TEST(TakingRule, ALinkBackFromACutTakesDataAtOnce) {
  std::vector<TunnelEstimates> ts(2);
  TunnelEstimates& fast = ts[0];
  ts[1] = measured(40 * kMs, 3'750'000, 150'000);
  const Clock::time_point t0 = Clock::now();
  fast.onPong(nanosSinceStart(t0) - 10 * kMs, nanosSinceStart(t0));  // a cable: 10 ms
  fast.rate = fast.pathRate = 6'250'000;
  fast.sent = 100'000;
  fast.progress = t0;
  ASSERT_TRUE(fast.onTick(t0 + 700ms, true, kStallMin));  // cut since t0
  // Answered while still cut off: no sample of the path.
  fast.onPong(nanosSinceStart(t0 + 500ms), nanosSinceStart(t0 + 2900ms));
  fast.onAck(100'000, t0 + 3s, t0);  // back
  ASSERT_FALSE(fast.stalled);
  for (auto sent : {1500ms, 2500ms})
    fast.onPong(nanosSinceStart(t0 + sent), nanosSinceStart(t0 + 3010ms));
  fast.onPong(nanosSinceStart(t0 + 3200ms), nanosSinceStart(t0 + 3211ms));
  EXPECT_GT(fast.srtt, 300 * kMs);  // what the stall time goes by
  EXPECT_TRUE(mayTakeData(fast, all(ts), Queue(1'000'000).waiting()));
}

// A tunnel that carried a request and then nothing for seconds: its plain
// rate takes that pause as its sample and is tiny. With a backlog the tunnel
// must still take DATA, and measure itself again, instead of being judged by
// the pause and left out for good.
TEST(TakingRule, ATunnelThatSatIdleIsNotTakenForSlow) {
  std::vector<TunnelEstimates> ts = {measured(10 * kMs, 0, 100),
                                     measured(40 * kMs, 3'750'000, 150'000)};
  TunnelEstimates& idle = ts[0];
  const Clock::time_point t0 = Clock::now();
  idle.onAck(100, t0, std::nullopt);
  idle.sent = 300;
  idle.onAck(300, t0 + 5s, t0);
  EXPECT_NEAR(idle.rate, 40, 1);  // 200 bytes in 5 s
  EXPECT_TRUE(mayTakeData(idle, all(ts), Queue(1'000'000).waiting()));
}

// A fast tunnel whose DATA is all acknowledged a few milliseconds after it
// was taken, again and again: no span in flight alone is long enough for a
// rate sample, together they are; and before its first PONG (a second after
// the start) the ACKs give it a round trip. Unmeasured, it would never be
// let hold more than a fresh tunnel, however fast it is.
TEST(TakingRule, AFastTunnelDrainedByEveryAckMeasuresItself) {
  struct Case {
    const char* name;
    int64_t srtt;
  } cases[] = {
      {"with a round trip from its PONGs", 10 * kMs},
      {"before its first PONG", 0},
  };
  for (auto& c : cases) {
    std::vector<TunnelEstimates> ts = {measured(c.srtt, 0, 0),
                                       measured(40 * kMs, 3'750'000, 150'000)};
    TunnelEstimates& fast = ts[0];
    Queue q(4'000'000);
    const Clock::time_point t0 = Clock::now();
    // Four frames in 5 ms out of every 10 ms: 13 MB/s while in flight.
    for (int i = 0; i < 12; i++) {
      const Clock::time_point at = t0 + i * 10ms;
      for (int k = 0; k < 4; k++) {
        ASSERT_TRUE(mayTakeData(fast, all(ts), q.waiting())) << c.name << ": " << i;
        q.take(fast, at);
      }
      fast.onAck(fast.sent, at + 5ms, at);
    }
    for (uint64_t held = 0; held < 160'000; held += kFrame) {
      ASSERT_TRUE(mayTakeData(fast, all(ts), q.waiting())) << c.name << ": " << held;
      q.take(fast, t0 + 120ms);
    }
  }
}

// Control frames go over tunnels on which the peer is heard: a WINDOW held
// by a link that went silent would keep the peer waiting as long.
TEST(TakingRule, ControlFramesGoWhereThePeerIsHeard) {
  struct Case {
    const char* name;
    std::vector<int> silentMs;  // since the reader last took in a frame
    std::vector<bool> stalled;
    std::vector<bool> take;
  } cases[] = {
      {"all heard", {0, 0, 0}, {false, false, false}, {true, true, true}},
      {"one silent for 300 ms", {300, 0, 5}, {false, false, false}, {false, true, true}},
      {"a little behind the others", {90, 0, 0}, {false, false, false}, {true, true, true}},
      {"all silent alike (an idle session)",
       {900, 950, 900},
       {false, false, false},
       {true, true, true}},
      {"only a silent one is heard less than the others",
       {2000, 900, 0},
       {false, false, false},
       {false, false, true}},
      {"a stalled one, while another is not", {0, 0, 0}, {true, false, false}, {false, true, true}},
      {"the freshest stalled: the others still take",
       {300, 0, 300},
       {false, true, false},
       {true, false, true}},
      {"all stalled", {0, 300, 0}, {true, true, true}, {true, true, true}},
  };
  for (auto& c : cases) {
    const Clock::time_point now = Clock::now();
    std::vector<TunnelEstimates> ts(c.silentMs.size());
    for (size_t i = 0; i < ts.size(); i++) {
      ts[i].heard = now - std::chrono::milliseconds(c.silentMs[i]);
      ts[i].stalled = c.stalled[i];
    }
    for (size_t i = 0; i < ts.size(); i++) {
      EXPECT_EQ(mayTakeControl(ts[i], all(ts)), c.take[i]) << c.name << ": tunnel " << i;
    }
  }
}

}  // namespace
}  // namespace vd::mux

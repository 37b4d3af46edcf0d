// A tunnel's estimates from the events it sees, without a tunnel: the send
// window and unsent limit, rates from ACKs, round trips from PONGs, stalls.
#include "core/mux/tunnel_estimates.h"

#include <gtest/gtest.h>

namespace vd::mux {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;
constexpr auto kStallMin = 600ms;

TEST(TunnelEstimates, SendWindow) {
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

TEST(TunnelEstimates, UnsentLimitFollowsTheRate) {
  struct Case {
    double rate;
    int want;
  } cases[] = {
      {0, 131'072},                             // no rate yet: what the socket was set up with
      {-5, 131'072},        {125'000, 16'384},  // 1 Mbit/s: 3 KB in 25 ms, raised to 16 KiB
      {2'000'000, 50'000},                      // 16 Mbit/s
      {6'250'000, 131'072},                     // 50 Mbit/s: 156 KB, lowered to 128 KiB
  };
  for (auto& c : cases) EXPECT_EQ(unsentLimit(c.rate), c.want) << c.rate;
}

TEST(TunnelEstimates, RateFromAckSamples) {
  TunnelEstimates e;
  e.sent = 10'000'000;
  const auto t0 = Clock::now();
  struct Step {
    Clock::duration at;
    uint64_t ack;
    double rate;
  } steps[] = {
      {0ms, 1000, 0},              // base only
      {30ms, 51000, 0},            // too soon after the base
      {60ms, 121000, 2'000'000},   // 120,000 bytes in 60 ms, taken as it is
      {160ms, 221000, 1'750'000},  // 1,000,000 blended in by a quarter
      {200ms, 300000, 1'750'000},  // 40 ms: no sample
  };
  for (auto& st : steps) {
    e.onAck(st.ack, t0 + st.at, std::nullopt);
    EXPECT_NEAR(e.rate, st.rate, 1e-6) << st.ack;
  }
}

TEST(TunnelEstimates, SrttFromPongs) {
  TunnelEstimates e;
  const uint64_t now = 100'000 * kMs;
  struct Step {
    uint64_t pingNum;
    int64_t srtt;
  } steps[] = {
      {now - 40 * kMs, 40 * kMs},      // first sample taken as it is
      {now - 80 * kMs, 45 * kMs},      // (80 + 7 * 40) / 8
      {now + 5 * kMs, 45 * kMs},       // from the future
      {now, 45 * kMs},                 // zero
      {now - 60'000 * kMs, 45 * kMs},  // 60 s
      {now - 59'999 * kMs, (59'999 * kMs + 7 * 45 * kMs) / 8},
  };
  for (auto& st : steps) {
    e.onPong(st.pingNum, now);
    EXPECT_EQ(e.srtt, st.srtt) << st.pingNum;
  }
}

TEST(TunnelEstimates, StallAfterTheLargerOf600msAndThreeRtts) {
  struct Case {
    int64_t srtt;
    Clock::duration quiet;
    bool stalled;
  } cases[] = {
      {100 * kMs, 600ms, false}, {100 * kMs, 601ms, true}, {0, 601ms, true},
      {300 * kMs, 900ms, false}, {300 * kMs, 901ms, true},
  };
  for (auto& c : cases) {
    TunnelEstimates e;
    const auto t0 = Clock::now();
    e.srtt = c.srtt;
    e.sent = 100;
    e.progress = t0;
    EXPECT_EQ(e.onTick(t0 + c.quiet, true, kStallMin), c.stalled)
        << c.srtt << " " << c.quiet.count();
    EXPECT_EQ(e.stalled, c.stalled);
    if (c.stalled) EXPECT_FALSE(e.onTick(t0 + c.quiet + 1s, true, kStallMin)) << "stalls once";
  }
  // Nothing in flight is progress.
  TunnelEstimates e;
  const auto t0 = Clock::now();
  e.progress = t0;
  EXPECT_FALSE(e.onTick(t0 + 5s, false, kStallMin));
  EXPECT_FALSE(e.onTick(t0 + 5s + 500ms, true, kStallMin));
  EXPECT_FALSE(e.stalled);
}

}  // namespace
}  // namespace vd::mux

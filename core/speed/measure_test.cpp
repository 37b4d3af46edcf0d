// The measurement loop: interval rates, the peak rule, the result rule, and
// how a phase ends with loads that finish early, on time or late.
#include "core/speed/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/json_get.h"
#include "core/state/events.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

Clock::time_point at(Clock::time_point t0, double secs) {
  return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// Feeds a meter ticks every 250 ms with the bytes of each interval; returns
// the result at `end` seconds.
double run(const std::vector<uint64_t>& perTick, double end) {
  const Clock::time_point t0 = Clock::now();
  PhaseMeter m(t0);
  uint64_t total = 0;
  for (size_t i = 0; i < perTick.size(); i++) {
    total += perTick[i];
    m.tick(at(t0, 0.25 * static_cast<double>(i + 1)), total);
  }
  return m.result(at(t0, end), total);
}

TEST(PhaseMeter, IntervalRateIsBitsPerSecondInDecimalMega) {
  const Clock::time_point t0 = Clock::now();
  PhaseMeter m(t0);
  EXPECT_DOUBLE_EQ(m.tick(at(t0, 0.25), 1250000), 40.0);
  EXPECT_DOUBLE_EQ(m.tick(at(t0, 0.75), 1250000), 0.0);
  EXPECT_DOUBLE_EQ(m.tick(at(t0, 1.0), 2500000), 40.0);
}

TEST(PhaseMeter, ResultRules) {
  constexpr uint64_t k = 1250000;  // 40 Mbit/s over one interval
  const std::vector<uint64_t> steady(36, k);
  std::vector<uint64_t> fastStart(36, k);  // faster only in the first 2 s
  for (int i = 0; i < 8; i++) fastStart[i] = 4 * k;
  std::vector<uint64_t> slowStart(36, k);  // a ramp, then the full rate
  for (int i = 0; i < 12; i++) slowStart[i] = k / 4;
  std::vector<uint64_t> burst(36, k);  // one interval holds 2 s of data
  burst[20] = 9 * k;
  for (int i = 21; i < 29; i++) burst[i] = 0;

  struct Case {
    const char* name;
    std::vector<uint64_t> ticks;
    double end;
    double want;
  } cases[] = {
      // The peak is not above the average: the average.
      {"steady", steady, 9.0, 40.0},
      // Rates in the first 2 s never count as the peak.
      {"fast start", fastStart, 9.0, (8 * 4 + 28) * 40.0 / 36},
      // A peak after 2 s above the average: the mean of both.
      {"slow start", slowStart, 9.0, (40.0 + (12 * 0.25 + 24) * 40.0 / 36) / 2},
      // A burst counts over the peak's span, not as one interval.
      {"burst", burst, 9.0, (40.0 * (9 + 7) / kPeakSpan + 40.0) / 2},
      // Under 0.5 s nothing was measured, whatever was counted.
      {"short", {4 * k}, 0.49, 0.0},
      // Time past the last tick (the load winding down) counts.
      {"wind-down", steady, 9.5, 36 * k * 8 / 9.5 / 1e6 / 2 + 20.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(run(c.ticks, c.end), c.want, 1e-9) << c.name;
  }
}

TEST(PhaseMeter, PeakWindowHoldsOnlyIntervalsEndingAfterTwoSeconds) {
  const double span = 0.25 * kPeakSpan;
  const double burstPeak = 10.0 / span;  // 1,250,000 bytes over the window
  struct Case {
    double burstEnd;  // the one interval with data ends here
    double peakFrom;  // first tick with a peak, 0: never
  } cases[] = {{2.0, 0}, {2.25, 2.0 + span}, {2.0 + span + 1.0, 2.0 + span + 1.0}};
  for (const Case& c : cases) {
    const Clock::time_point t0 = Clock::now();
    PhaseMeter m(t0);
    uint64_t total = 0;
    for (int i = 1; i <= 32; i++) {
      const double t = 0.25 * i;
      if (std::abs(t - c.burstEnd) < 1e-9) total += 1250000;
      m.tick(at(t0, t), total);
      if (c.peakFrom > 0 && t >= c.peakFrom - 1e-9)
        EXPECT_DOUBLE_EQ(m.peak(), burstPeak) << c.burstEnd << " at " << t;
      else
        EXPECT_EQ(m.peak(), 0.0) << c.burstEnd << " at " << t;
    }
  }
}

// An event output that collects its lines.
class Lines {
 public:
  Lines() {
    events.setSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({Clock::now(), l});
    });
  }
  struct Line {
    Clock::time_point t;
    std::string text;
  };
  std::vector<Line> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  Events events;

 private:
  std::mutex mu_;
  std::vector<Line> lines_;  // guarded by mu_
};

TEST(Measure, SteadyLoadRunsToTheDeadlineWithALineEveryInterval) {
  Lines lines;
  const Clock::time_point start = Clock::now();
  // 1,000,000 bytes every 50 ms: 160 Mbit/s.
  double r = measure(lines.events, "down", 1500ms, [](const Context::Ptr& ctx, const AddFn& add) {
    runTasks(2, [&](size_t) {
      while (!ctx->sleepFor(50ms)) add(500000);
    });
  });
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 1700ms);
  EXPECT_NEAR(r, 160, 16);
  auto got = lines.all();
  ASSERT_GE(got.size(), 5u);
  ASSERT_LE(got.size(), 7u);
  EXPECT_EQ(got[0].text.rfind("{\"ev\":\"speed\",\"mbps\":", 0), 0u) << got[0].text;
  for (size_t i = 0; i < got.size(); i++) {
    Json j = jParse(got[i].text);
    EXPECT_EQ(jStr(j, "phase"), "down");
    auto gap = got[i].t - (i == 0 ? start : got[i - 1].t);
    EXPECT_NEAR(std::chrono::duration<double>(gap).count(), 0.25, 0.06) << i;
  }
}

TEST(Measure, LoadThatReturnsAtOnceMeasuresNothing) {
  Lines lines;
  double r = measure(lines.events, "up", 5s, [](const Context::Ptr&, const AddFn& add) { add(1 << 20); });
  EXPECT_EQ(r, 0.0);
  EXPECT_TRUE(lines.all().empty());
}

TEST(Measure, PhaseLastsUntilTheLoadReturns) {
  Lines lines;
  const Clock::time_point start = Clock::now();
  double r = measure(lines.events, "up", 600ms, [](const Context::Ptr& ctx, const AddFn& add) {
    ctx->sleepFor(10s);
    // Past the deadline, until the load's own tasks have stopped.
    std::this_thread::sleep_for(400ms);
    add(1250000);
  });
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_NEAR(r, 10.0, 1.0);  // 10 Mbit over the whole 1 s
  EXPECT_GE(lines.all().size(), 3u);
}

TEST(Measure, ContextEndsAtTheDeadlineAndIsCancelledAfter) {
  Lines lines;
  Context::Ptr seen;
  measure(lines.events, "down", 300ms, [&](const Context::Ptr& ctx, const AddFn&) {
    seen = ctx;
    EXPECT_FALSE(ctx->done());
    ctx->sleepFor(10s);
    EXPECT_TRUE(ctx->done());
  });
  EXPECT_TRUE(seen->canceled());
}

TEST(RunTasks, WaitsForAllAndStartsEach) {
  std::atomic<int> ran{0};
  std::atomic<int> startedAt{-1};
  runTasks(
      5,
      [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
        ran++;
      },
      [&] { startedAt = ran.load(); });
  EXPECT_EQ(ran.load(), 5);
  EXPECT_LT(startedAt.load(), 5);
  runTasks(0, [](size_t) {});
}

}  // namespace
}  // namespace vd

// The measurement loop: interval rates, the peak rule, the result rule, and
// how a phase ends with loads that finish early, on time or late.
#include "core/speed/measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "core/json/json_get.h"
#include "core/state/events.h"
#include "core/sync/mutex.h"
#include "support/hang.h"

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
      else EXPECT_EQ(m.peak(), 0.0) << c.burstEnd << " at " << t;
    }
  }
}

// An event output that collects its lines.
class Lines {
 public:
  Lines() {
    events.setSink([this](const std::string& l) {
      MutexLock lock(mu_);
      lines_.push_back({Clock::now(), l});
    });
  }
  struct Line {
    Clock::time_point t;
    std::string text;
  };
  std::vector<Line> all() {
    MutexLock lock(mu_);
    return lines_;
  }

  Events events;

 private:
  Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

// A clock that moves only when the phase waits: each wait goes to the
// wake-up the phase asked for (or `late` beyond it), and the load's bytes of
// that stretch arrive with it. The load returns at `loadEnd`.
class StepClock : public PhaseClock {
 public:
  StepClock(Clock::duration loadEnd, uint64_t bytesPerTick, Clock::duration late = {})
      : start_(Clock::now()),
        now_(start_),
        end_(start_ + loadEnd),
        perTick_(bytesPerTick),
        late_(late) {}

  Clock::time_point now() override { return now_; }
  bool waitUntil(const Event& done, Clock::time_point t) override {
    if (now_ >= end_) {
      ended_->set();
      done.wait();
      return true;
    }
    loadReady_->wait();  // it has handed over its counter
    const Clock::time_point to = std::min(t + late_, end_);
    add_(static_cast<uint64_t>(static_cast<double>(perTick_) * ((to - now_) / 1ms) / 250));
    now_ = to;
    wakeups.push_back(now_ - start_);
    return false;
  }
  Load load() {
    return [this](const Context::Ptr&, const AddFn& add) {
      add_ = add;
      loadReady_->set();
      ended_->wait();
    };
  }
  // Where each wait that did not end the phase woke up, from the start.
  std::vector<Clock::duration> wakeups;

 private:
  const Clock::time_point start_;
  Clock::time_point now_;
  const Clock::time_point end_;
  const uint64_t perTick_;
  const Clock::duration late_;
  AddFn add_;  // written before loadReady_ is raised
  std::shared_ptr<Event> loadReady_ = Event::make(), ended_ = Event::make();
};

TEST(Measure, LineEveryIntervalUntilTheLoadReturns) {
  // 5,000,000 bytes per 250 ms are 160 Mbit/s.
  struct Case {
    const char* name;
    Clock::duration loadEnd, late;
    std::vector<double> at;  // seconds of each line
  } cases[] = {
      {"on time", 1500ms, {}, {0.25, 0.5, 0.75, 1.0, 1.25, 1.5}},
      // A late wake-up drops the ticks it missed, as a ticker does.
      {"each wake-up 300 ms late", 1500ms, 300ms, {0.55, 1.05, 1.5}},
      // Past the phase's length until the load's own tasks have stopped, and
      // the result is over the whole time.
      {"load returns late", 1900ms, {}, {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 1.9}},
  };
  for (const Case& c : cases) {
    Lines lines;
    StepClock clock(c.loadEnd, 5000000, c.late);
    const double r = measure(lines.events, "down", 1500ms, clock.load(), clock);
    EXPECT_NEAR(r, 160, 1e-6) << c.name;
    auto got = lines.all();
    ASSERT_EQ(got.size(), c.at.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      Json j = jParse(got[i].text);
      EXPECT_EQ(jStr(j, "phase"), "down") << c.name;
      EXPECT_NEAR(jNum(j, "mbps").value_or(-1), 160, 1e-6) << c.name << " line " << i;
      EXPECT_NEAR(std::chrono::duration<double>(clock.wakeups[i]).count(), c.at[i], 1e-9) << c.name;
    }
  }
}

TEST(Measure, LoadThatReturnsAtOnceMeasuresNothing) {
  Lines lines;
  double r =
      measure(lines.events, "up", 5s, [](const Context::Ptr&, const AddFn& add) { add(1 << 20); });
  EXPECT_EQ(r, 0.0);
  EXPECT_TRUE(lines.all().empty());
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
  // Every task holds until "started" has run: "started" comes once all are
  // started, not once some or all have ended.
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  runTasks(
      5,
      [&](size_t) {
        going.wait_for(testing::kHang);
        ran++;
      },
      [&] {
        startedAt = ran.load();
        go.set_value();
      });
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(startedAt.load(), 0);
  runTasks(0, [](size_t) {});
}

}  // namespace
}  // namespace vd

/*
 * Runs one timed speed-test phase and the task fan-out its loads use. measure starts the load in a
 * task of its own under a context with a deadline, and the load adds to a shared atomic counter.
 * Every tick the PhaseClock wakes the loop, PhaseMeter turns the counter into that interval's rate
 * and a windowed peak, and a "speed" line goes out. measure returns only after the load itself has
 * returned. runTasks starts n tasks and waits on a shared countdown.
 */
#include "core/speed/measure.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/base/scope.h"
#include "core/base/test_seams.h"
#include "core/json/jsonw.h"
#include "core/state/events.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"

namespace vd {

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr Clock::duration kDownPhase = std::chrono::seconds(9);
constexpr Clock::duration kUpPhase = std::chrono::seconds(7);

}  // namespace

double mbps(uint64_t bytes, double secs) {
  if (secs <= 0) return 0;
  // Example: 1,250,000 bytes over 0.25 s are 10,000,000 bits / 0.25 / 1e6 = 40 Mbit/s.
  return static_cast<double>(bytes) * 8 / secs / 1e6;
}

double PhaseMeter::tick(Clock::time_point t, uint64_t counter) {
  auto rateSince = [&](const Mark& m) {
    // A counter lower than the mark counts as 0 bytes instead of wrapping around.
    return mbps(counter >= m.count ? counter - m.count : 0, seconds(t - m.t));
  };
  const double rate = rateSince(marks_.back());
  marks_.push_back({t, counter});
  // At most kPeakSpan + 1 marks, so the front and back marks are 8 intervals apart.
  if (marks_.size() > kPeakSpan + 1) marks_.pop_front();
  // Intervals that end within the first 2 s leave the window.
  while (marks_.size() >= 2 && marks_[1].t - t0_ <= kPeakAfter) marks_.pop_front();
  // Only a full window, 8 intervals all ending after 2 s, can raise the peak.
  if (marks_.size() == kPeakSpan + 1) peak_ = std::max(peak_, rateSince(marks_.front()));
  return rate;
}

double PhaseMeter::result(Clock::time_point end, uint64_t counter) const {
  const Clock::duration elapsed = end - t0_;
  if (elapsed < kMinPhase) return 0;
  const double average = mbps(counter, seconds(elapsed));
  // Example: a peak of 60 and an average of 40 give 50.
  return peak_ > average ? (peak_ + average) / 2 : average;
}

void speedLine(Events& events, const std::string& phase, double rate) {
  JValue m = JValue::map();
  m.set("phase", phase);
  m.set("mbps", rate);
  events.emit("speed", std::move(m));
}

PhaseClock& steadyPhaseClock() {
  struct Steady : PhaseClock {
    Clock::time_point now() override { return Clock::now(); }
    bool waitUntil(const Event& done, Clock::time_point t) override { return done.waitUntil(t); }
  };
  static Steady clock;
  return clock;
}

double measure(Events& events, const std::string& phase, Clock::duration duration, const Load& load,
               PhaseClock& clock) {
  Context::Ptr ctx = Context::withTimeout(Context::background(), duration);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto done = Event::make();
  const Clock::time_point t0 = clock.now();
  PhaseMeter meter(t0);

  AddFn add = [counter](uint64_t n) { counter->fetch_add(n, std::memory_order_relaxed); };
  if (!spawn([ctx, add, done, &load] {
        // The event is raised even when the load throws: measure must not wait for ever.
        ScopeExit raise([&] { done->set(); });
        load(ctx, add);
      })) {
    // The loop then ends at its first wait; with under 0.5 s elapsed the result is 0.
    done->set();
  }

  Clock::time_point next = t0 + kMeasureTick;
  for (;;) {
    // Only the load's return ends the loop, even past `duration`; the result then covers the whole
    // time.
    if (clock.waitUntil(*done, next)) break;
    const Clock::time_point t = clock.now();
    const double rate = meter.tick(t, counter->load());
    speedLine(events, phase, rate);
    // A late wake-up drops the ticks it missed, as a ticker does.
    while (next <= t) next += kMeasureTick;
  }
  const double r = meter.result(clock.now(), counter->load());
  ctx->cancel();
  return r;
}

void runTasks(size_t n, const std::function<void(size_t)>& fn,
              const std::function<void()>& started) {
  struct Group {
    Mutex mu;
    CondVar cv;
    size_t left GUARDED_BY(mu);
    explicit Group(size_t n) : left(n) {}
    void finish() {
      MutexLock lock(mu);
      if (--left == 0) cv.notifyAll();
    }
  };
  auto g = std::make_shared<Group>(n);
  for (size_t i = 0; i < n; i++) {
    if (!spawn([g, i, &fn] {
          ScopeExit finish([&] { g->finish(); });
          fn(i);
        })) {
      // An unstarted task still counts down, so the wait below cannot hang.
      g->finish();
    }
  }
  if (started) started();
  MutexLock lock(g->mu);
  while (g->left != 0) g->cv.wait(lock);
}

Clock::duration downPhase() {
  const auto& p = testSeams().speedPhases;
  // A phase length set through the test seams replaces the default.
  return p ? Clock::duration(p->down) : kDownPhase;
}

Clock::duration upPhase() {
  const auto& p = testSeams().speedPhases;
  return p ? Clock::duration(p->up) : kUpPhase;
}

}  // namespace vd

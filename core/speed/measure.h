#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/base/time.h"
#include "core/state/events.h"
#include "core/sync/context.h"
#include "core/sync/event.h"

namespace vd {

// The measurement loop of the speed tests: one timed phase of a download or
// an upload, a rate line every 250 ms, and the phase's result.

inline constexpr auto kMeasureTick = std::chrono::milliseconds(250);
// Intervals that end this soon after the start never count as the peak.
inline constexpr auto kPeakAfter = std::chrono::seconds(2);
// The peak is the best rate over this many intervals in a row (2 s), all
// ending after the first 2 s: bytes that arrive in bursts (a bonded stream
// waits for its slowest tunnel, then delivers a second's worth at once) would
// otherwise make single intervals read far above what the path carries.
inline constexpr size_t kPeakSpan = 8;
// A phase shorter than this measured nothing.
inline constexpr auto kMinPhase = std::chrono::milliseconds(500);

// Counts bytes a load moved; called from any number of tasks at once.
using AddFn = std::function<void(uint64_t)>;
// Makes traffic until the context has ended, reports every byte through add,
// and returns only when all its tasks have finished.
using Load = std::function<void(const Context::Ptr& ctx, const AddFn& add)>;

// Mbit/s of a byte count over seconds.
double mbps(uint64_t bytes, double seconds);

// The bookkeeping of one phase: the rate of each interval, the peak after the
// first 2 s, and the result from peak and average.
class PhaseMeter {
 public:
  explicit PhaseMeter(Clock::time_point t0) : t0_(t0) { marks_.push_back({t0, 0}); }
  // A tick at t with the counter's value there; returns the interval's rate.
  double tick(Clock::time_point t, uint64_t counter);
  // The result when the phase ends at `end` with the counter at `counter`:
  // 0 for a phase under 0.5 s, else the average, or the mean of peak and
  // average when the peak is above it.
  double result(Clock::time_point end, uint64_t counter) const;
  double peak() const { return peak_; }

 private:
  struct Mark {
    Clock::time_point t;
    uint64_t count;
  };
  Clock::time_point t0_;
  std::deque<Mark> marks_;  // the start of the peak window and the ticks in it
  double peak_ = 0;
};

// Sends one "speed" line with the phase and a rate.
void speedLine(Events& events, const std::string& phase, double mbps);

// The time a phase runs on: the steady clock, or a test's own, which can
// run a phase without waiting for it.
class PhaseClock {
 public:
  virtual ~PhaseClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits until t or until `done` is raised; true when done was raised.
  virtual bool waitUntil(const Event& done, Clock::time_point t) = 0;
};
PhaseClock& steadyPhaseClock();

// Runs one phase: the load under a context that ends after `duration`, a
// "speed" line with `phase` and the interval's rate every 250 ms until the
// load has returned. Returns the phase's rate in Mbit/s.
double measure(Events& events, const std::string& phase, Clock::duration duration, const Load& load,
               PhaseClock& clock = steadyPhaseClock());

// Runs fn(0) ... fn(n-1) in tasks of their own and returns when all have
// ended; started, when given, runs once all are started. A task that cannot
// be started is skipped.
void runTasks(size_t n, const std::function<void(size_t)>& fn,
              const std::function<void()>& started = nullptr);

// The phase lengths of both tests: 9 s download, 7 s upload. Tests may
// shorten them with VD_TEST_PHASES="<download ms>,<upload ms>".
Clock::duration downPhase();
Clock::duration upPhase();

}  // namespace vd

#include "core/speed/speedtest.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/engine/engine.h"
#include "core/speed/bondedtest.h"
#include "core/speed/directtest.h"
#include "core/state/config.h"
#include "core/state/events.h"
#include "core/state/lasttest.h"
#include "core/state/process.h"

namespace vd {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheck = 8s;
constexpr auto kCheckEvery = 600s;
constexpr int64_t kMaxAgeMs = 6LL * 3600 * 1000;

std::atomic<bool> testRunning{false};

// Clears the flag on every way out of a test.
struct Running {
  ~Running() { testRunning.store(false); }
};

bool measured(const TestResult& r) { return r.Down > 0 || r.Up > 0; }

void sendDone(const TestResult& r) {
  JValue m = JValue::map();
  m.set("phase", "done");
  const JValue fields = r.toJson();
  for (const auto& [k, v] : fields.members()) m.set(k, v);
  emit("speed", std::move(m));
}

}  // namespace

void speedTest(bool automatic) {
  bool expected = false;
  if (!testRunning.compare_exchange_strong(expected, true)) return;
  Running running;

  JValue start = JValue::map();
  start.set("phase", "start");
  start.set("auto", automatic);
  emit("speed", std::move(start));

  std::string mode;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    mode = cfg.PMode;
  }
  std::optional<TestResult> result;
  // The session is asked first, the mode compared after it.
  if (liveSession() && mode == "bond") result = bondedTest();
  if (!result || !measured(*result)) result = directTest();

  result->At = unixMillis();
  if (measured(*result)) {
    if (result->Bonded && result->Links.empty()) {
      // The bonded path has no rows of its own; the links keep their last
      // measured weights.
      if (TestResultPtr last = getLast()) result->Links = last->Links;
    }
    saveLast(*result);
  }
  sendDone(*result);
  emitState();
}

void autoTester() {
  if (quitCh->waitFor(kFirstCheck)) return;
  for (;;) {
    TestResultPtr last = getLast();
    if (!last || unixMillis() - last->At > kMaxAgeMs) speedTest(true);
    if (quitCh->waitFor(kCheckEvery)) return;
  }
}

}  // namespace vd

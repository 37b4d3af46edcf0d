#include "core/speed/speedtest.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/scope.h"
#include "core/base/time.h"
#include "core/engine/engine.h"
#include "core/speed/bondedtest.h"
#include "core/speed/directtest.h"
#include "core/state/state.h"

namespace vd {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheck = 8s;
constexpr auto kCheckEvery = 600s;
constexpr int64_t kMaxAgeMs = 6LL * 3600 * 1000;

bool measured(const TestResult& r) { return r.Down > 0 || r.Up > 0; }

void sendDone(State& st, const TestResult& r) {
  JValue m = JValue::map();
  m.set("phase", "done");
  const JValue fields = r.toJson();
  for (const auto& [k, v] : fields.members()) m.set(k, v);
  st.emit("speed", std::move(m));
}

}  // namespace

void SpeedTester::run(bool automatic) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  // The flag goes on every way out of a test.
  ScopeExit running([this] { running_.store(false); });
  State& st = engine_.state();

  JValue start = JValue::map();
  start.set("phase", "start");
  start.set("auto", automatic);
  st.emit("speed", std::move(start));

  std::string mode = st.config().read([](const Config& c) { return c.PMode; });
  std::optional<TestResult> result;
  // The session is asked first, the mode compared after it.
  if (engine_.liveSession() && mode == "bond") result = bondedTest(engine_);
  if (!result || !measured(*result)) result = directTest(st);

  result->At = unixMillis();
  if (measured(*result)) {
    if (result->Bonded && result->Links.empty()) {
      // The bonded path has no rows of its own; the links keep their last
      // measured weights.
      if (TestResultPtr last = st.lastTest().get()) result->Links = last->Links;
    }
    st.lastTest().save(*result);
  }
  sendDone(st, *result);
  st.emitState();
}

void SpeedTester::autoTester() {
  State& st = engine_.state();
  if (st.quit()->waitFor(kFirstCheck)) return;
  for (;;) {
    TestResultPtr last = st.lastTest().get();
    if (!last || unixMillis() - last->At > kMaxAgeMs) run(true);
    if (st.quit()->waitFor(kCheckEvery)) return;
  }
}

}  // namespace vd

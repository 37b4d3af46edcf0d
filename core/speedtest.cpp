/*
 * Emits a start event and then at once a done event with zero down, up and ping, not bonded and
 * links null. While one call runs, the atomic flag makes any other call return with no events.
 * autoTester only blocks until quit.
 */
#include "core/speedtest.h"

#include <atomic>

#include "core/base/time.h"
#include "core/process.h"
#include "core/protocol.h"

// Placeholder until the speed tests land: a test that measures nothing.

namespace vd {

namespace {
std::atomic<bool> testRunning{false};
}

void speedTest(bool automatic) {
  bool expected = false;
  if (!testRunning.compare_exchange_strong(expected, true)) return;
  JValue start = JValue::map();
  start.set("phase", "start");
  start.set("auto", automatic);
  emit("speed", std::move(start));
  JValue done = JValue::map();
  done.set("phase", "done");
  done.set("at", unixMillis());
  done.set("down", 0);
  done.set("up", 0);
  done.set("ping", 0);
  done.set("bonded", false);
  done.set("links", nullptr);
  emit("speed", std::move(done));
  emitState();
  testRunning.store(false);
}

void autoTester() { quitCh->wait(); }

}  // namespace vd

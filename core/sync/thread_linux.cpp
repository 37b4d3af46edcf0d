#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/sync/thread.h"
#include "core/sync/thread_testing.h"

namespace vd {

namespace {

// How many of the next spawns fail, for tests of what their callers do then.
std::atomic<int> gFailSpawns{0};

void* runTask(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  // A task that fails ends alone and the process goes on, but not unseen.
  runReported(*fn);
  return nullptr;
}

}  // namespace

void reportTaskFailure(const char* what) {
  std::fprintf(stderr, "velquin-drasso-core: eine Aufgabe ist mit einem Fehler beendet: %s\n",
               what ? what : "unbekannter Fehler");
  std::fflush(stderr);
}

bool runReported(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    reportTaskFailure(e.what());
  } catch (...) {
    reportTaskFailure(nullptr);
  }
  return false;
}

namespace testing {
void failNextSpawns(int n) { gFailSpawns.store(n); }
}  // namespace testing

bool spawn(std::function<void()> fn, size_t stackBytes) {
  if (gFailSpawns.load(std::memory_order_relaxed) > 0 && gFailSpawns.fetch_sub(1) > 0) return false;
  auto* boxed = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete boxed;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackBytes > 0) pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, runTask, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    return false;
  }
  return true;
}

}  // namespace vd

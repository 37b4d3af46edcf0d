#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "core/base/thread.h"

namespace vd {

namespace {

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

bool spawn(std::function<void()> fn, size_t stackBytes) {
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

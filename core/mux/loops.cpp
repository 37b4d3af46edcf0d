/*
 * Keeps the process-wide pool of multiplexer event loops and two shared counters. Each loop is
 * created and its thread started on first use through a once flag, and is never stopped or freed.
 * gLoopTunnels counts tunnels per loop and is read and updated atomically. gTasks counts live
 * tunnel tasks under a mutex, and its condition variable wakes waitTunnelTasks when the count
 * returns to zero.
 */
#include "core/mux/loops.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/sync/mutex.h"

namespace vd::mux {

namespace {

std::once_flag gLoopStarted[kMaxMuxLoops];
std::atomic<EventLoop*> gLoops[kMaxMuxLoops];

// Tunnels on each of the multiplexer's loops, of every session.
std::atomic<int> gLoopTunnels[kMaxMuxLoops];

Mutex gTasksMu;
CondVar gTasksCv;
size_t gTasks GUARDED_BY(gTasksMu) = 0;

}  // namespace

size_t muxLoopCount() {
  // hardware_concurrency may return 0, so the count is clamped to at least 1. It is computed once
  // and kept.
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxMuxLoops);
  return n;
}

EventLoop& muxLoop(size_t i) {
  // Never stopped: sessions may live until the process ends.
  std::call_once(gLoopStarted[i], [i] {
    auto* l = new EventLoop();
    std::thread([l] { l->run(); }).detach();
    // call_once makes any other caller for the same i wait until this store is done, so the load
    // below never sees null for i.
    gLoops[i].store(l);
  });
  return *gLoops[i].load();
}

EventLoop& thisLoop() {
  for (size_t i = 0; i < muxLoopCount(); i++) {
    // Loops not yet started read as null and are skipped.
    EventLoop* l = gLoops[i].load();
    if (l && l->inLoopThread()) return *l;
  }
  return muxLoop(0);
}

int loopTunnels(size_t i) { return gLoopTunnels[i].load(); }

void countLoopTunnel(size_t i, int delta) { gLoopTunnels[i] += delta; }

void tunnelTaskStarted() {
  MutexLock lk(gTasksMu);
  gTasks++;
}

void tunnelTaskEnded() {
  MutexLock lk(gTasksMu);
  // Waiters are woken only when the count reaches zero, the one state waitTunnelTasks waits for.
  if (--gTasks == 0) gTasksCv.notifyAll();
}

size_t tunnelTasks() {
  MutexLock lk(gTasksMu);
  return gTasks;
}

bool waitTunnelTasks(Deadline d) {
  MutexLock lk(gTasksMu);
  if (!hasDeadline(d)) {
    while (gTasks != 0) gTasksCv.wait(lk);
    return true;
  }
  while (gTasks != 0) {
    // waitUntil returns false at the deadline; the count is checked once more, since the last task
    // may have ended right then.
    if (!gTasksCv.waitUntil(lk, d)) return gTasks == 0;
  }
  return true;
}

}  // namespace vd::mux

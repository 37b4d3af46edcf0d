#include "core/mux/loops.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vd::mux {

namespace {

std::once_flag gLoopStarted[kMaxMuxLoops];
std::atomic<EventLoop*> gLoops[kMaxMuxLoops];

// Tunnels on each of the multiplexer's loops, of every session.
std::atomic<int> gLoopTunnels[kMaxMuxLoops];

std::mutex gTasksMu;
std::condition_variable gTasksCv;
size_t gTasks = 0;  // guarded by gTasksMu

}  // namespace

size_t muxLoopCount() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxMuxLoops);
  return n;
}

EventLoop& muxLoop(size_t i) {
  // Never stopped: sessions may live until the process ends.
  std::call_once(gLoopStarted[i], [i] {
    auto* l = new EventLoop();
    std::thread([l] { l->run(); }).detach();
    gLoops[i].store(l);
  });
  return *gLoops[i].load();
}

EventLoop& thisLoop() {
  for (size_t i = 0; i < muxLoopCount(); i++) {
    EventLoop* l = gLoops[i].load();
    if (l && l->inLoopThread()) return *l;
  }
  return muxLoop(0);
}

int loopTunnels(size_t i) { return gLoopTunnels[i].load(); }

void countLoopTunnel(size_t i, int delta) { gLoopTunnels[i] += delta; }

void tunnelTaskStarted() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  gTasks++;
}

void tunnelTaskEnded() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  if (--gTasks == 0) gTasksCv.notify_all();
}

size_t tunnelTasks() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  return gTasks;
}

bool waitTunnelTasks(Deadline d) {
  std::unique_lock<std::mutex> lk(gTasksMu);
  auto none = [] { return gTasks == 0; };
  if (!hasDeadline(d)) {
    gTasksCv.wait(lk, none);
    return true;
  }
  return gTasksCv.wait_until(lk, d, none);
}

}  // namespace vd::mux

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/time.h"
#include "core/sync/mutex.h"
#include "core/sync/wakefd.h"

namespace vd {

// What a watched handle is ready for.
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kWritable = 2;

// One thread's event loop: calls back when handles become readable or
// writable, runs timers, and runs functions posted from any thread.
//
// Everything except post() and stop() belongs to the loop's thread (the one
// inside run()), and every callback runs there, one at a time: what the
// callbacks of one loop share needs no lock. Before run() starts, the thread
// that will run it may set things up.
//
// Readiness is level-triggered: a callback comes on every turn while the
// handle is ready for what it is watched for, so a callback may stop after
// some of the work and is called again. Watching for nothing (want 0) takes
// the handle out of the wait altogether: a handle that has hung up then
// costs nothing until it is wanted again.
class EventLoop {
 public:
  using Task = std::function<void()>;
  // Called with the readiness out of what the handle is watched for; a
  // hang-up or an error on the handle counts as both.
  using ReadyFn = std::function<void(uint32_t ready)>;
  // Names a watch or a timer; 0 is none.
  using Id = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the system gave no poll handle; run() then returns at once.
  bool ok() const { return ep_ >= 0; }

  // Runs callbacks until stop(). The calling thread becomes the loop's.
  void run();
  // From any thread: run() returns after the current callback. Watches,
  // timers and posted functions left are destroyed with the loop.
  void stop();
  // From any thread: fn runs on the loop's thread, after the callback that
  // is running; functions posted by one thread run in the order posted.
  void post(Task fn);
  bool inLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

  // A way back to the loop for a thread that may outlive it (a name lookup
  // that ends after the loop's owner has gone).
  class Poster {
   public:
    // Runs fn on the loop as post() does; once the loop is gone, drops fn
    // and returns false.
    bool post(Task fn);

   private:
    friend class EventLoop;
    Mutex mu_;
    EventLoop* loop_ GUARDED_BY(mu_) = nullptr;  // taken before the loop's post lock
  };
  // The loop's one poster, for its whole life.
  const std::shared_ptr<Poster>& poster() const { return poster_; }

  // Watches a handle (the caller keeps it open until it unwatches). Returns 0
  // when the system refused it (errno tells why).
  [[nodiscard]] Id watch(int fd, uint32_t want, ReadyFn fn);
  // Changes what a watch waits for. False when the system refused it.
  bool setWant(Id id, uint32_t want);
  // Ends a watch; its callback is never called again, also when the handle's
  // readiness was already collected in this turn. Allowed inside the watch's
  // own callback. An unknown or ended id is ignored.
  void unwatch(Id id);

  // One-shot timers. A timer runs in the first turn at or after its time;
  // one set from a timer for a time already passed runs in the next turn.
  [[nodiscard]] Id at(Deadline d, Task fn);
  [[nodiscard]] Id after(Clock::duration d, Task fn) { return at(Clock::now() + d, std::move(fn)); }
  // A timer that has run or is unknown is ignored.
  void cancel(Id timer);

  size_t watchCount() const { return slots_.size() - free_.size(); }
  size_t timerCount() const { return timers_.size(); }

 private:
  struct Slot {
    int fd = -1;
    uint32_t gen = 0;
    uint32_t want = 0;
    bool live = false;
    bool added = false;  // in the system's wait set
    ReadyFn fn;
  };
  struct Timer {
    Deadline at;
    Task fn;
  };
  struct Due {
    Deadline at;
    Id id;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };

  Slot* slotOf(Id id);
  bool apply(Slot& s, uint32_t index, uint32_t want);
  void release(uint32_t index);
  void dispatch(uint64_t data, uint32_t events);
  int waitMs();
  void runTimers();
  void runPosted();

  int ep_ = -1;
  WakeFd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> loopThread_{};

  // The loop thread's alone.
  std::deque<Slot> slots_;  // a deque keeps slots in place while it grows
  std::vector<uint32_t> free_;
  uint32_t running_ = UINT32_MAX;  // the slot whose callback runs
  bool runningEnded_ = false;      // it unwatched itself
  std::unordered_map<Id, Timer> timers_;
  std::vector<Due> heap_;  // may hold timers since cancelled
  Id nextTimer_ = 1;

  Mutex postMu_;
  std::vector<Task> posted_ GUARDED_BY(postMu_);
  const std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
};

// A few event loops, each on a thread of its own, for as long as the object
// lives. Work is spread over them by pick().
class LoopThreads {
 public:
  // n loops (at least one).
  explicit LoopThreads(size_t n);
  // Stops every loop and waits for its thread.
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  size_t size() const { return loops_.size(); }
  EventLoop& loop(size_t i) { return *loops_[i]; }
  // The loops in turn.
  EventLoop& pick();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace vd

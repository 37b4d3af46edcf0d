#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "core/sync/mutex.h"
#include "shell/src/child_process.h"

namespace vd::shell {

// The core's input: lines queued from any thread and written in order, each
// whole, by a thread of the writer's own, so that no caller (the event-loop
// thread above all) waits for a core that does not read. What does not fit
// in the queue is dropped. A write that fails, or that the core takes
// nothing of for `stall`, breaks the writer: the pipe is closed and every
// line, queued or later, is dropped.
class CoreWriter {
 public:
  static constexpr size_t kMaxQueued = 1 << 20;  // bytes waiting for the core

  CoreWriter(std::unique_ptr<InputPipe> pipe, std::chrono::milliseconds stall);
  // Gives up a write under way and what waits, and closes the pipe.
  ~CoreWriter();
  CoreWriter(const CoreWriter&) = delete;
  CoreWriter& operator=(const CoreWriter&) = delete;

  // Queues one line (with its line feed). False when it is dropped: the
  // writer is broken, or the queue is full.
  bool send(std::string line);
  // Like send, then waits until the line is written, or given up, or `limit`
  // has passed. True when it was written.
  bool send_and_wait(std::string line, std::chrono::milliseconds limit);
  // A write failed: nothing more goes to the core.
  bool broken();

 private:
  void write_loop();
  bool queue_locked(std::string line) REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::unique_ptr<InputPipe> pipe_;  // closed by the writer thread when broken
  const std::chrono::milliseconds stall_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;     // bytes in queue_
  uint64_t sent_ GUARDED_BY(mu_) = 0;     // lines queued so far
  uint64_t done_ GUARDED_BY(mu_) = 0;     // of those, written or given up
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, written
  bool broken_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace vd::shell

/*
 * Feeds the core's input from a thread of its own: send and send_and_wait queue lines under mu_,
 * and write_loop writes them in order with the lock released. sent_, done_ and written_ number
 * lines in queue order, so a waiter's line is finished once done_ reaches its number. A failed
 * write breaks the writer and ends the thread, and the destructor stops it and joins it.
 */
#include "shell/src/core_writer.h"

namespace vd::shell {

CoreWriter::CoreWriter(std::unique_ptr<InputPipe> pipe, std::chrono::milliseconds stall)
    : pipe_(std::move(pipe)), stall_(stall), thread_([this] { write_loop(); }) {}

CoreWriter::~CoreWriter() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Only the writer thread closes the pipe, and only under mu_.
    if (pipe_) pipe_->cancel();
  }
  cv_.notifyAll();
  thread_.join();
}

bool CoreWriter::queue_locked(std::string line) {
  // With an empty queue, a line of exactly kMaxQueued bytes fits; one byte more is refused.
  if (broken_ || stopping_ || queued_ + line.size() > kMaxQueued) return false;
  queued_ += line.size();
  queue_.push_back(std::move(line));
  ++sent_;
  cv_.notifyAll();
  return true;
}

bool CoreWriter::send(std::string line) {
  MutexLock lock(mu_);
  return queue_locked(std::move(line));
}

bool CoreWriter::send_and_wait(std::string line, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  if (!queue_locked(std::move(line))) return false;
  const uint64_t mine = sent_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (done_ < mine && !stopping_ && cv_.waitUntil(lock, until)) {
  }
  return done_ >= mine && written_ >= mine;
}

bool CoreWriter::broken() {
  MutexLock lock(mu_);
  return broken_;
}

void CoreWriter::write_loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) cv_.wait(lock);
    if (stopping_) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= line.size();
    lock.unlock();
    const bool ok = pipe_->write_all(line, stall_);
    lock.lock();
    ++done_;
    if (ok) {
      ++written_;
    } else {
      // The core is gone or takes nothing: it gets its input's end, and
      // nothing after this line.
      broken_ = true;
      // Dropped lines count as done, so their waiters wake and, with written_ short of their
      // number, get false.
      done_ += queue_.size();
      queue_.clear();
      queued_ = 0;
      pipe_.reset();
    }
    cv_.notifyAll();
    if (broken_) return;
  }
}

}  // namespace vd::shell

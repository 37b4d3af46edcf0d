#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/sync/thread_annotations.h"

namespace vd {

// A std::mutex the thread-safety analysis knows as a lock: members marked
// GUARDED_BY(mu_) and functions marked REQUIRES(mu_) are checked against it.
// lock() and unlock() make it BasicLockable for the standard's helpers too,
// which the analysis does not follow.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the lock is held where it cannot see it taken (a
  // callback that runs only under the lock); checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let go of it and take it
// again inside the scope (a call that must not run under the lock); the
// destructor lets go only of what is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex, waited on with the Mutex held (by a
// MutexLock or taken by hand). Each wait lets go of the lock while it sleeps
// and holds it again when it returns, also after a spurious wake-up: callers
// wait in a loop on their condition, written where the analysis sees the lock
// (a predicate lambda is checked as a function of its own, without it).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(MutexLock& lock) { waitOn(lock.mu_.mu_); }
  void wait(Mutex& mu) REQUIRES(mu) { waitOn(mu.mu_); }

  // False when the deadline passed without a notification.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return waitOnUntil(lock.mu_.mu_, deadline);
  }
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    return waitOnUntil(mu.mu_, deadline);
  }

  // False when the time passed without a notification.
  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
    return waitOnUntil(lock.mu_.mu_, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return waitOnUntil(mu.mu_, std::chrono::steady_clock::now() + d);
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  // The held std::mutex is lent to a unique_lock for the wait and kept locked
  // after it.
  void waitOn(std::mutex& mu);
  template <class Clock, class Duration>
  bool waitOnUntil(std::mutex& mu, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> held(mu, std::adopt_lock);
    const bool notified = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return notified;
  }

  std::condition_variable cv_;
};

}  // namespace vd

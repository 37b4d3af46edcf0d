#include "core/sync/mutex.h"

#include <gtest/gtest.h>

#include <future>

#include "support/hang.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds the mutex free (and leaves it so).
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&] {
                      if (!mu.tryLock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

// A wait that times out reports it and holds the lock again, by a MutexLock or
// by hand; the lock's destructor lets go of it.
TEST(CondVarTest, TimedOutWaitHoldsTheLockAgain) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.waitUntil(lock, std::chrono::steady_clock::now() - 1s));
    EXPECT_FALSE(freeElsewhere(mu));
    EXPECT_FALSE(cv.waitFor(lock, 0s));
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  mu.lock();
  EXPECT_FALSE(cv.waitFor(mu, 1ms));
  EXPECT_FALSE(freeElsewhere(mu));
  mu.unlock();
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(CondVarTest, NotificationWakesTheWaiter) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // guarded by mu
  auto waiter = std::async(std::launch::async, [&] {
    MutexLock lock(mu);
    const auto limit = std::chrono::steady_clock::now() + testing::kHang;
    while (!ready && cv.waitUntil(lock, limit)) {
    }
    return ready;
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.notifyAll();
  EXPECT_TRUE(waiter.get());
}

// Let go of inside its scope, a MutexLock leaves the mutex to others, takes it
// again, and its destructor does not let go of a lock it does not hold.
TEST(MutexLockTest, UnlockAndLockAgain) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mu));
    lock.unlock();
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

}  // namespace
}  // namespace vd

/*
 * Checks that twelve blocking jobs never run more than three at once and that all of them finish,
 * and that idle threads end while the destructor waits for a running job.
 */
#include "core/proxy/dial_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vd {
namespace {

using std::chrono::milliseconds;

TEST(DialPool, BlockedJobsStayWithinTheBoundAndAllRun) {
  std::atomic<int> running{0}, most{0}, done{0};
  {
    DialPool pool(3, std::chrono::seconds(30));
    for (int i = 0; i < 12; i++) {
      ASSERT_TRUE(pool.run([&] {
        int now = ++running;
        int seen = most.load();
        // Raises most to now unless another job already stored a larger value; a failed exchange
        // reloads seen before the next try.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(milliseconds(20));
        --running;
        ++done;
      }));
    }
    for (int i = 0; i < 500 && done.load() < 12; i++) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(most.load(), 3);
    EXPECT_LE(pool.threads(), 3u);
  }
}

TEST(DialPool, IdleThreadsEndAndTheEndWaitsForRunningJobs) {
  std::atomic<bool> started{false}, finished{false};
  {
    DialPool pool(2, milliseconds(50));
    ASSERT_TRUE(pool.run([] {}));
    // With idleEnd at 50 ms, the one thread ends on its own; this waits up to 2 s for that.
    for (int i = 0; i < 200 && pool.threads() > 0; i++) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(pool.threads(), 0u);
    ASSERT_TRUE(pool.run([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(100));
      finished = true;
    }));
    for (int i = 0; i < 500 && !started.load(); i++) std::this_thread::sleep_for(milliseconds(10));
  }
  // The job sets this only after 100 ms, so true means the destructor waited for it.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vd

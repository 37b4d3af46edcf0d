// The command runner: short commands in order on the reading task, long ones
// on a bounded set of workers, nothing dropped when no worker can start.
#include "core/commands.h"

#include "core/base/time.h"
#include "support/hang.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vd {
namespace {

using namespace std::chrono_literals;

Json cmd(const std::string& name, int n = 0) { return Json{{"cmd", name}, {"n", n}}; }

// Long commands wait at the gate until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(CommandRunner, ShortOnesInOrderWhileLongOnesWait) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> longDone{0}, running{0}, most{0};
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> shortOn;
  {
    CommandRunner r([&](const Json& c) {
      if (CommandRunner::isLong(c)) {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        gate.pass();
        --running;
        ++longDone;
        return;
      }
      std::lock_guard<std::mutex> l(mu);
      order.push_back(c["n"].get<int>());
      shortOn.push_back(std::this_thread::get_id());
    });
    // More long commands than workers, then a burst of short ones: every
    // short one is done by the time run returns, in the order given.
    for (int i = 0; i < 20; i++) r.run(cmd(i % 2 ? "quote" : "create", i));
    for (int i = 0; i < 1000; i++) r.run(cmd(i % 3 ? "mode" : "state", i));
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_EQ(order.size(), 1000u);
      for (int i = 0; i < 1000; i++) EXPECT_EQ(order[i], i);
      for (auto id : shortOn) EXPECT_EQ(id, caller);
    }
    EXPECT_EQ(longDone.load(), 0);
    // As many long ones at once as there are workers, and no more.
    for (Deadline d = after(testing::kHang);
         running < static_cast<int>(CommandRunner::kLongWorkers) && Clock::now() < d;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running.load(), static_cast<int>(CommandRunner::kLongWorkers));
    gate.release();
    for (Deadline d = after(testing::kHang); longDone < 20 && Clock::now() < d;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(longDone.load(), 20) << "a long command was lost";
  }
  EXPECT_EQ(most.load(), static_cast<int>(CommandRunner::kLongWorkers));
}

TEST(CommandRunner, NoWorkerMeansLateNotLost) {
  std::vector<std::string> ran;
  int spawns = 0;
  ::testing::internal::CaptureStderr();
  {
    CommandRunner r([&](const Json& c) { ran.push_back(jStr(c, "cmd")); },
                    [&](std::function<void()>) {
                      spawns++;
                      return false;
                    });
    r.run(cmd("speedtest"));
    r.run(cmd("state"));
    r.run(cmd("import"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, (std::vector<std::string>{"speedtest", "state", "import"}));
  EXPECT_EQ(spawns, 2);
  EXPECT_NE(err.find("velquin-drasso-core"), std::string::npos) << err;
}

TEST(CommandRunner, WhichCommandsAreLong) {
  for (const char* c : {"quote", "create", "update-server", "delete-server", "import", "speedtest"})
    EXPECT_TRUE(CommandRunner::isLong(cmd(c))) << c;
  for (const char* c : {"mode", "state", "drasso", "link", "diag", "export", "fixorder",
                        "forget-server", "quit", "no-such"})
    EXPECT_FALSE(CommandRunner::isLong(cmd(c))) << c;
}

}  // namespace
}  // namespace vd

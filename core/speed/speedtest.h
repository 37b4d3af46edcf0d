#pragma once

#include <atomic>

namespace vd {

class Engine;

// The speed tests of one core: bonded when the mode is "bond" and a session
// is live, else direct over every active link.
class SpeedTester {
 public:
  explicit SpeedTester(Engine& engine) : engine_(engine) {}
  SpeedTester(const SpeedTester&) = delete;
  SpeedTester& operator=(const SpeedTester&) = delete;

  // Runs one whole speed test in the calling task; only one at a time.
  void run(bool automatic);
  // The automatic tester; runs until the core quits.
  void autoTester();

 private:
  Engine& engine_;
  std::atomic<bool> running_{false};
};

}  // namespace vd

#pragma once

// Test helpers for pipes: the loop they run on, a fixture that waits for them
// to end, and reading a connection to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/base/time.h"
#include "core/loop/event_loop.h"
#include "core/net/conn.h"

namespace vd::testing {

// Reads until the peer ends or fails; the bytes read.
inline std::string readAll(Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    IoResult r = c.Read(buf, sizeof buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return out;
  }
}

// The loop the pipes of the tests run on.
inline EventLoop& pipeLoop() {
  static LoopThreads loops(1);
  return loops.loop(0);
}

// A test's pipes end with its connections, on the loop a little later: the
// test waits for that, so that none is left running when the process ends.
class PipeBoth : public ::testing::Test {
 protected:
  void TearDown() override {
    Deadline d = after(std::chrono::seconds(60));
    for (;;) {
      std::promise<size_t> watches;
      pipeLoop().post([&] { watches.set_value(pipeLoop().watchCount()); });
      if (watches.get_future().get() == 0) return;
      if (Clock::now() >= d) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "a pipe is still running";
  }
};

}  // namespace vd::testing

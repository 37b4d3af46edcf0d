#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/time.h"

namespace vd {

// A few threads for the proxy's calls that still block (dialing upstream,
// which may also open a stream of the multiplexer). Threads start when jobs
// wait and none is free, up to a bound, and end after a while without work:
// an idle proxy keeps none, and their number never follows the connections
// held open. Jobs run in the order given.
class DialPool {
 public:
  DialPool(size_t maxThreads, Clock::duration idleEnd);
  // Drops the jobs still waiting and waits for the running ones to return.
  ~DialPool();
  DialPool(const DialPool&) = delete;
  DialPool& operator=(const DialPool&) = delete;

  // False when the pool is ending or no thread could start while none runs:
  // the job is then not run.
  [[nodiscard]] bool run(std::function<void()> job);

  size_t threads() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable work;  // a job or the end
    std::condition_variable idle;  // a job returned
    std::deque<std::function<void()>> jobs;  // guarded by mu
    size_t threads = 0;                      // guarded by mu
    size_t free = 0;                         // waiting threads; guarded by mu
    size_t running = 0;                      // guarded by mu
    bool ending = false;                     // guarded by mu
  };
  static void work(const std::shared_ptr<Shared>& s, Clock::duration idleEnd);

  const size_t max_;
  const Clock::duration idleEnd_;
  const std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace vd

/*
 * Runs jobs in order on worker threads that start on demand, at most max_ of them, each ending
 * after idleEnd without work. run queues a job under mu and either wakes a waiting worker or
 * starts one. Workers count themselves in free while they wait and in running while a job runs
 * with mu released. Shared lives in a shared_ptr that each worker holds.
 */
#include "core/proxy/dial_pool.h"

#include <utility>

#include "core/base/thread.h"

namespace vd {

DialPool::DialPool(size_t maxThreads, Clock::duration idleEnd)
    : max_(maxThreads > 0 ? maxThreads : 1), idleEnd_(idleEnd) {}

DialPool::~DialPool() {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->ending = true;
  s_->jobs.clear();
  s_->work.notify_all();
  s_->idle.wait(lk, [&] { return s_->running == 0; });
}

bool DialPool::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->ending) return false;
  s_->jobs.push_back(std::move(job));
  // Either enough workers already wait to take every queued job, or no more workers may start.
  if (s_->free >= s_->jobs.size() || s_->threads >= max_) {
    s_->work.notify_one();
    return true;
  }
  // Started under the lock: the new thread waits for it before it looks.
  s_->threads++;
  if (spawn([s = s_, idle = idleEnd_] { work(s, idle); })) return true;
  s_->threads--;
  if (s_->threads > 0) return true;  // the others take it in turn
  s_->jobs.pop_back();
  return false;
}

size_t DialPool::threads() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->threads;
}

void DialPool::work(const std::shared_ptr<Shared>& s, Clock::duration idleEnd) {
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    while (s->jobs.empty() && !s->ending) {
      s->free++;
      // False only when idleEnd passed with neither a job nor the end.
      bool woke = s->work.wait_for(lk, idleEnd, [&] { return !s->jobs.empty() || s->ending; });
      s->free--;
      if (!woke) break;
    }
    if (s->jobs.empty() || s->ending) break;
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->running++;
    lk.unlock();
    runReported(job);
    job = nullptr;  // what it holds goes before the pool may end
    lk.lock();
    s->running--;
    if (s->running == 0) s->idle.notify_all();
  }
  s->threads--;
}

}  // namespace vd

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "core/loop/event_loop.h"
#include "core/sync/thread.h"

namespace vd {

namespace {

constexpr int kMaxEvents = 256;
// The wake handle's events carry this; watch ids never do (their slot part
// starts at 1).
constexpr uint64_t kWakeData = 0;

uint32_t systemEvents(uint32_t want) {
  uint32_t ev = 0;
  if (want & kReadable) ev |= EPOLLIN | EPOLLRDHUP;
  if (want & kWritable) ev |= EPOLLOUT;
  return ev;
}

uint32_t readiness(uint32_t events, uint32_t want) {
  uint32_t r = 0;
  if (events & (EPOLLHUP | EPOLLERR)) r = kReadable | kWritable;
  if (events & (EPOLLIN | EPOLLRDHUP)) r |= kReadable;
  if (events & EPOLLOUT) r |= kWritable;
  return r & want;
}

uint64_t idOf(uint32_t index, uint32_t gen) {
  return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(index) + 1);
}

// A callback that throws ends only itself, and is reported; the loop and the
// other callbacks go on.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    reportTaskFailure(e.what());
  } catch (...) {
    reportTaskFailure(nullptr);
  }
}

}  // namespace

EventLoop::EventLoop() {
  poster_->loop_ = this;
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (wake_.fd() < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, wake_.fd(), &ev) != 0) {
    ::close(ep_);
    ep_ = -1;
  }
}

EventLoop::~EventLoop() {
  {
    MutexLock lk(poster_->mu_);
    poster_->loop_ = nullptr;
  }
  // The callbacks' captures may unwatch or cancel as they go: the tables are
  // empty by then, so those calls find nothing.
  std::deque<Slot> slots;
  slots.swap(slots_);
  free_.clear();
  std::unordered_map<Id, Timer> timers;
  timers.swap(timers_);
  heap_.clear();
  std::vector<Task> posted;
  {
    MutexLock lk(postMu_);
    posted.swap(posted_);
  }
  slots.clear();
  timers.clear();
  posted.clear();
  if (ep_ >= 0) ::close(ep_);
}

void EventLoop::stop() {
  stopping_.store(true);
  wake_.signal();
}

void EventLoop::post(Task fn) {
  bool first;
  {
    MutexLock lk(postMu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // The loop's own posts are seen before it waits again.
  if (first && !inLoopThread()) wake_.signal();
}

bool EventLoop::Poster::post(Task fn) {
  {
    MutexLock lk(mu_);
    if (loop_) {
      loop_->post(std::move(fn));
      return true;
    }
  }
  fn = nullptr;  // its captures go outside the lock
  return false;
}

EventLoop::Slot* EventLoop::slotOf(Id id) {
  uint64_t index = (id & 0xffffffffu);
  if (index == 0 || index > slots_.size()) return nullptr;
  Slot& s = slots_[index - 1];
  if (!s.live || s.gen != static_cast<uint32_t>(id >> 32)) return nullptr;
  return &s;
}

bool EventLoop::apply(Slot& s, uint32_t index, uint32_t want) {
  if (want == 0) {
    // Out of the wait set: a hung-up handle is reported whatever one waits
    // for, and would wake every turn.
    if (s.added && epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr) != 0 && errno != ENOENT &&
        errno != EBADF)
      return false;
    s.added = false;
    s.want = 0;
    return true;
  }
  epoll_event ev{};
  ev.events = systemEvents(want);
  ev.data.u64 = idOf(index, s.gen);
  if (s.added) {
    if (s.want == want) return true;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev) != 0) return false;
  } else {
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return false;
    s.added = true;
  }
  s.want = want;
  return true;
}

EventLoop::Id EventLoop::watch(int fd, uint32_t want, ReadyFn fn) {
  if (ep_ < 0 || fd < 0) {
    errno = EBADF;
    return 0;
  }
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[index];
  s.fd = fd;
  s.gen++;
  s.want = 0;
  s.added = false;
  if (!apply(s, index, want)) {
    int e = errno;
    free_.push_back(index);
    errno = e;
    return 0;
  }
  s.live = true;
  s.fn = std::move(fn);
  return idOf(index, s.gen);
}

bool EventLoop::setWant(Id id, uint32_t want) {
  Slot* s = slotOf(id);
  if (!s) return false;
  return apply(*s, static_cast<uint32_t>((id & 0xffffffffu) - 1), want);
}

void EventLoop::release(uint32_t index) {
  Slot& s = slots_[index];
  // Destroyed after the tables are consistent again: its captures may call
  // back into the loop.
  ReadyFn fn = std::move(s.fn);
  s.fn = nullptr;
  free_.push_back(index);
  fn = nullptr;
}

void EventLoop::unwatch(Id id) {
  Slot* s = slotOf(id);
  if (!s) return;
  uint32_t index = static_cast<uint32_t>((id & 0xffffffffu) - 1);
  apply(*s, index, 0);
  s->live = false;
  s->fd = -1;
  if (index == running_) {
    // Its callback is still on the stack: it goes when that returns.
    runningEnded_ = true;
    return;
  }
  release(index);
}

EventLoop::Id EventLoop::at(Deadline d, Task fn) {
  Id id = nextTimer_++;
  timers_.emplace(id, Timer{d, std::move(fn)});
  heap_.push_back({d, id});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<Due>());
  return id;
}

void EventLoop::cancel(Id timer) {
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  Task fn = std::move(it->second.fn);
  timers_.erase(it);
  // Cancelled timers stay in the heap until they come up; when they are most
  // of it, it is made again from the live ones.
  if (heap_.size() > 64 && heap_.size() > 4 * timers_.size()) {
    heap_.clear();
    for (auto& [tid, t] : timers_) heap_.push_back({t.at, tid});
    std::make_heap(heap_.begin(), heap_.end(), std::greater<Due>());
  }
  fn = nullptr;
}

int EventLoop::waitMs() {
  {
    MutexLock lk(postMu_);
    if (!posted_.empty()) return 0;
  }
  while (!heap_.empty() && timers_.count(heap_.front().id) == 0) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Due>());
    heap_.pop_back();
  }
  if (heap_.empty()) return -1;
  return pollTimeoutMs(heap_.front().at);
}

void EventLoop::dispatch(uint64_t data, uint32_t events) {
  if (data == kWakeData) {
    wake_.clear();
    return;
  }
  Slot* s = slotOf(data);
  if (!s) return;  // ended earlier in this turn
  uint32_t ready = readiness(events, s->want);
  if (ready == 0) return;
  uint32_t index = static_cast<uint32_t>((data & 0xffffffffu) - 1);
  running_ = index;
  runningEnded_ = false;
  guarded([&] { s->fn(ready); });
  running_ = UINT32_MAX;
  if (runningEnded_) {
    runningEnded_ = false;
    release(index);
  }
}

void EventLoop::runTimers() {
  if (heap_.empty()) return;
  const Deadline now = Clock::now();
  // Only the timers due now: one set meanwhile waits for the next turn.
  std::vector<Id> due;
  while (!heap_.empty() && heap_.front().at <= now) {
    due.push_back(heap_.front().id);
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Due>());
    heap_.pop_back();
  }
  for (Id id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled, maybe by an earlier one
    Task fn = std::move(it->second.fn);
    timers_.erase(it);
    guarded(fn);
  }
}

void EventLoop::runPosted() {
  std::vector<Task> batch;
  {
    MutexLock lk(postMu_);
    batch.swap(posted_);
  }
  for (Task& fn : batch) {
    if (stopping_.load()) return;
    guarded(fn);
  }
}

void EventLoop::run() {
  if (ep_ < 0) return;
  loopThread_.store(std::this_thread::get_id());
  epoll_event events[kMaxEvents];
  while (!stopping_.load()) {
    int n = epoll_wait(ep_, events, kMaxEvents, waitMs());
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping_.load(); i++) dispatch(events[i].data.u64, events[i].events);
    if (stopping_.load()) break;
    runTimers();
    runPosted();
  }
  loopThread_.store(std::thread::id());
}

LoopThreads::LoopThreads(size_t n) {
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<EventLoop>());
  for (auto& l : loops_) {
    EventLoop* loop = l.get();
    threads_.emplace_back([loop] { loop->run(); });
  }
}

LoopThreads::~LoopThreads() {
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) t.join();
}

EventLoop& LoopThreads::pick() { return *loops_[next_.fetch_add(1) % loops_.size()]; }

}  // namespace vd

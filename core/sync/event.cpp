#include "core/sync/event.h"

#include <algorithm>

namespace vd {

void Event::set() {
  std::vector<std::weak_ptr<Event>> followers;
  {
    MutexLock lock(mu_);
    if (set_) return;
    set_ = true;
    followers.swap(followers_);
    if (wake_) wake_->signal();
  }
  cv_.notifyAll();
  // Outside our lock, so chains never hold two event locks at once.
  for (auto& w : followers) {
    if (auto f = w.lock()) f->set();
  }
}

bool Event::isSet() const {
  MutexLock lock(mu_);
  return set_;
}

void Event::wait() const {
  MutexLock lock(mu_);
  while (!set_) cv_.wait(lock);
}

bool Event::waitUntil(Deadline d) const {
  MutexLock lock(mu_);
  if (!hasDeadline(d)) {
    while (!set_) cv_.wait(lock);
    return true;
  }
  while (!set_) {
    if (!cv_.waitUntil(lock, d)) return set_;
  }
  return true;
}

void Event::link(const std::shared_ptr<Event>& follower) {
  {
    MutexLock lock(mu_);
    if (!set_) {
      // Drop links to followers that are gone, so long-lived events do not
      // collect them for ever.
      followers_.erase(std::remove_if(followers_.begin(), followers_.end(),
                                      [](const std::weak_ptr<Event>& w) { return w.expired(); }),
                       followers_.end());
      followers_.push_back(follower);
      return;
    }
  }
  follower->set();
}

int Event::pollFd() {
  MutexLock lock(mu_);
  if (!wake_) {
    wake_ = std::make_unique<WakeFd>();
    if (set_) wake_->signal();
  }
  return wake_->fd();
}

bool waitAny(const std::vector<std::shared_ptr<Event>>& events, Deadline d) {
  auto any = Event::make();
  for (const auto& e : events) e->link(any);
  return any->waitUntil(d);
}

}  // namespace vd

#include "core/sync/event.h"

#include <algorithm>

namespace vd {

void Event::set() {
  std::vector<std::weak_ptr<Event>> followers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return;
    set_ = true;
    followers.swap(followers_);
    if (wake_) wake_->signal();
  }
  cv_.notify_all();
  // Outside our lock, so chains never hold two event locks at once.
  for (auto& w : followers) {
    if (auto f = w.lock()) f->set();
  }
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

void Event::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::waitUntil(Deadline d) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (!hasDeadline(d)) {
    cv_.wait(lock, [&] { return set_; });
    return true;
  }
  return cv_.wait_until(lock, d, [&] { return set_; });
}

void Event::link(const std::shared_ptr<Event>& follower) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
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

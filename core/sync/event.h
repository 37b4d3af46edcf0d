#pragma once

#include <memory>
#include <vector>

#include "core/base/time.h"
#include "core/sync/mutex.h"
#include "core/sync/wakefd.h"

namespace vd {

// A one-shot signal: raised once, observed by any number of waiters. Events
// can be chained so that raising one raises its followers (a cancellation
// spreading from a parent context to its children).
class Event : public std::enable_shared_from_this<Event> {
 public:
  static std::shared_ptr<Event> make() { return std::shared_ptr<Event>(new Event()); }

  void set();
  bool isSet() const;
  void wait() const;
  // True when the event is set by the deadline (none: wait for ever).
  bool waitUntil(Deadline d) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + d);
  }

  // Raises `follower` when this event is raised (at once when it already is).
  // The link is weak: a follower that is gone is simply skipped.
  void link(const std::shared_ptr<Event>& follower);

  // A pollable handle, readable once the event is set. Made on first use;
  // -1 when none could be made.
  int pollFd();

 private:
  Event() = default;

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Event>> followers_ GUARDED_BY(mu_);
  std::unique_ptr<WakeFd> wake_ GUARDED_BY(mu_);
};

// Waits until any of the events is set or the deadline passes. True when one
// was set.
bool waitAny(const std::vector<std::shared_ptr<Event>>& events, Deadline d);

}  // namespace vd

#pragma once

#include <atomic>
#include <memory>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/sync/event.h"

namespace vd {

// A cancellation scope with an optional deadline, passed to every operation
// that may block on the network. Cancelling a context cancels the contexts
// derived from it; a derived context never outlives its parent's deadline.
class Context {
 public:
  using Ptr = std::shared_ptr<Context>;

  // Never cancelled, no deadline.
  static Ptr background();
  static Ptr withCancel(const Ptr& parent);
  static Ptr withDeadline(const Ptr& parent, Deadline d);
  static Ptr withTimeout(const Ptr& parent, Clock::duration d) {
    return withDeadline(parent, Clock::now() + d);
  }

  void cancel();
  bool canceled() const { return cancelEvent_->isSet(); }
  // Cancelled, or its deadline has passed.
  bool done() const;
  // errCanceled, errTimeout (deadline passed), or no error.
  Error err() const;
  Deadline deadline() const { return deadline_; }

  // Sleeps until the context is done or d passes. True when the context is done.
  bool sleepUntil(Deadline d) const;
  bool sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

  // Raised on cancellation (not on the deadline: waiters bound their wait by
  // deadline() themselves).
  const std::shared_ptr<Event>& cancelEvent() const { return cancelEvent_; }

 private:
  Context(std::shared_ptr<Event> ev, Deadline d) : cancelEvent_(std::move(ev)), deadline_(d) {}

  std::shared_ptr<Event> cancelEvent_;
  Deadline deadline_;
};

}  // namespace vd

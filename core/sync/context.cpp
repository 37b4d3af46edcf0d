/*
 * Contexts pair a cancel event with a deadline. A child links its event to its parent's, so a
 * cancel spreads down the tree. It inherits the parent's deadline, and withDeadline only moves
 * that deadline earlier.
 */
#include "core/sync/context.h"

namespace vd {

Context::Ptr Context::background() {
  static const Ptr bg(new Context(Event::make(), kNoDeadline));
  return bg;
}

Context::Ptr Context::withCancel(const Ptr& parent) {
  auto ev = Event::make();
  Deadline d = kNoDeadline;
  if (parent) {
    // If the parent is already cancelled, link raises the child's event at once.
    parent->cancelEvent_->link(ev);
    d = parent->deadline_;
  }
  return Ptr(new Context(std::move(ev), d));
}

Context::Ptr Context::withDeadline(const Ptr& parent, Deadline d) {
  auto ctx = withCancel(parent);
  ctx->deadline_ = earliest(ctx->deadline_, d);
  return ctx;
}

void Context::cancel() { cancelEvent_->set(); }

bool Context::done() const {
  if (cancelEvent_->isSet()) return true;
  return hasDeadline(deadline_) && Clock::now() >= deadline_;
}

Error Context::err() const {
  if (cancelEvent_->isSet()) return errCanceled();
  if (hasDeadline(deadline_) && Clock::now() >= deadline_) return errTimeout();
  return Error();
}

bool Context::sleepUntil(Deadline d) const {
  Deadline until = earliest(d, deadline_);
  // The wait ends early on cancellation. done() then also reports a deadline that passed during
  // the sleep.
  cancelEvent_->waitUntil(until);
  return done();
}

}  // namespace vd

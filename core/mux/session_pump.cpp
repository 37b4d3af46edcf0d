// The session's writers: one pump per loop that has tunnels of the session,
// posted by whoever queued something to send, and the wake-ups that post it.
#include "core/mux/session.h"

namespace vd::mux {

namespace {

// Gatherings one pass of the writers lets each tunnel send before the loop
// looks at its handles again.
constexpr int kWriteRounds = 16;

}  // namespace

uint32_t Session::takersLocked() const {
  uint32_t pumps = 0;
  for (const auto& t : tunnels_) {
    heldFor(*t);
    if (!t->blocked_.load(std::memory_order_relaxed) && t->mayTakeLocked())
      pumps |= 1u << t->loopIndex_;
  }
  return pumps;
}

void Session::wakeCtrlLocked() {
  uint32_t can = 0;
  for (const auto& t : tunnels_) {
    heldFor(*t);
    if (t->mayTakeCtrlLocked()) can |= 1u << t->loopIndex_;
  }
  // Whichever tunnel takes it first sends it: one loop is enough, and on
  // the caller's own it costs no wake-up.
  uint32_t pick = can & (~can + 1);
  for (size_t i = 0; i < pumps_.size(); i++) {
    if ((can >> i & 1) && loopAt(i).inLoopThread()) pick = 1u << i;
  }
  if (pick) wakePumpsLocked(pick);
}

void Session::pumpSoon(uint32_t pumps) {
  if (shut_.load()) return;
  for (size_t i = 0; i < pumps_.size(); i++) {
    Pump& p = pumps_[i];
    if (!(pumps >> i & 1) || p.tunnels.load() == 0 || p.posted.exchange(true)) continue;
    loopAt(i).post([w = weak_from_this(), i] {
      if (auto s = w.lock()) s->pump(i);
    });
  }
}

void Session::pump(size_t i) {
  pumps_[i].posted.store(false);
  std::vector<std::shared_ptr<Tunnel>> ts;
  {
    MutexLock lk(mu_);
    for (const auto& t : tunnels_) {
      if (t->loopIndex_ == i) ts.push_back(t);
    }
  }
  // DATA that these tunnels left behind after taking some: what the others
  // may take has changed with it (they may have passed it up because one of
  // these would deliver it sooner).
  uint32_t takers = 0;
  int round = 0;
  for (; round < kWriteRounds; round++) {
    bool any = false;
    for (auto& t : ts) {
      if (t->attached_) any = t->pumpTurn(takers) || any;
    }
    if (!any) break;
  }
  takers &= ~(1u << i);
  if (takers) pumpSoon(takers);
  // Handles and timers get their turn; the rest follows after.
  if (round == kWriteRounds) pumpSoon(1u << i);
}

void Session::fireWakes(Wakes& w) {
  if (w.pumps) pumpSoon(w.pumps);
  for (auto& st : w.streams) st->cv_.notifyAll();
  w.pumps = 0;
  w.streams.clear();
}

}  // namespace vd::mux

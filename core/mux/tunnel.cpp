#include "core/mux/tunnel.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/mux/session.h"
#include "core/sync/thread.h"

namespace vd::mux {

namespace {

// The writer gathers frames until more than this is gathered (or nothing is
// left to send at once), then hands them to the connection.
constexpr size_t kFlushAt = 49152;
// Frames a tunnel takes in at a time before the others on its loop get a turn.
constexpr size_t kReadBatch = 64;

}  // namespace

Tunnel::Tunnel(std::shared_ptr<Session> s, ConnPtr conn, const Timing& timing, size_t loopIndex)
    : s_(std::move(s)),
      mu_(s_->mu_),
      conn_(std::move(conn)),
      timing_(timing),
      done_(Event::make()),
      loopIndex_(loopIndex),
      loop_(s_->loopAt(loopIndex)) {
  est_.progress = est_.heard = Clock::now();
}

void Tunnel::onLoop(std::function<void()> fn) {
  if (loop_.inLoopThread()) {
    fn();
  } else {
    loop_.post(std::move(fn));
  }
}

// A callback of the loop; one that fails takes its tunnel with it: Done is
// raised and the owner dials again, as after any tunnel error.
template <class F>
void Tunnel::guarded(F&& f) {
  if (!runReported(f)) Kill();
}

Tunnel::LoopHold::LoopHold(std::shared_ptr<Tunnel> tunnel) : t(std::move(tunnel)) {
  tunnelTaskStarted();
}

Tunnel::LoopHold::~LoopHold() {
  Session& s = *t->s_;
  s.pumps_[t->loopIndex_].tunnels--;
  if (!s.fixedLoop_) countLoopTunnel(t->loopIndex_, -1);
  t.reset();
  tunnelTaskEnded();
}

void Tunnel::attach() {
  auto self = shared_from_this();
  if (killed_.load()) {
    detach();
    return;
  }
  attached_ = true;
  Clock::time_point start;
  {
    MutexLock lk(mu_);
    start = est_.progress;
  }
  nextTick_ = start + timing_.tick;
  readBy_ = start + timing_.readIdle;
  const int fd = conn_->PollFd();
  if (fd >= 0) {
    watch_ = loop_.watch(fd, kReadable, [hold = hold_](uint32_t ready) {
      Tunnel& t = *hold->t;
      t.guarded([&] { t.onReady(ready); });
    });
  }
  if (!watch_) {
    Kill();
    return;
  }
  want_ = kReadable;
  armTimer();
  // The WINDOW announcements queued for it.
  s_->pumpSoon(1u << loopIndex_);
  // Frames that came with the hello's last bytes wait in the connection,
  // where the handle no longer shows them.
  if (conn_->HasPending()) guarded([&] { readTurn(); });
}

void Tunnel::detach() {
  if (detached_) return;
  detached_ = true;
  // The loop's hold on the tunnel goes with the watch; this call may be its
  // last user.
  auto self = shared_from_this();
  if (watch_) loop_.unwatch(watch_);
  if (timer_) loop_.cancel(timer_);
  watch_ = timer_ = 0;
  out_.clear();
  outPos_ = 0;
  in_.clear();
  // The last callback or posted function of the loop that still holds it
  // lets go of the tunnel and counts it out.
  hold_.reset();
}

bool Tunnel::Dead() const {
  MutexLock lk(mu_);
  return dead_;
}

bool Tunnel::IsStalled() const {
  MutexLock lk(mu_);
  return est_.stalled && !dead_;
}

void Tunnel::Kill() {
  auto self = shared_from_this();
  Session& s = *s_;
  {
    MutexLock lk(s.mu_);
    mu_.assertHeld();
    if (dead_) return;
    dead_ = true;
    killed_.store(true);
    s.removeTunnelLocked(*this);
    if (!s.closed_) {
      // What it carried goes over the other tunnels: its unacknowledged
      // DATA first, and the WINDOWs it may have lost.
      std::deque<Frame> flight;
      for (auto& e : fly_) flight.push_back(std::move(e.f));
      s.requeueFlightLocked(flight);
      s.reannounceWindowsLocked(nullptr);
    }
    fly_.clear();
    clearOwnLocked();
    s.wakeSendersLocked();
  }
  done_->set();
  // Outside the lock. Nothing of it is sent any more.
  conn_->Close();
  onLoop([w = weak_from_this()] {
    if (auto t = w.lock()) t->detach();
  });
}

bool Tunnel::mayTakeLocked() const {
  s_->mu_.assertHeld();
  return !dead_ && mayTakeData(est_, s_->estimates_, s_->waitingLocked());
}

bool Tunnel::mayTakeCtrlLocked() const {
  s_->mu_.assertHeld();
  return mayTakeControl(est_, s_->estimates_);
}

void Tunnel::handleAckLocked(uint64_t a, Clock::time_point now) {
  s_->mu_.assertHeld();
  if (!est_.acceptsAck(a)) return;
  std::optional<Clock::time_point> newestTaken;
  while (!fly_.empty() && fly_.front().end <= a) {
    newestTaken = fly_.front().at;
    fly_.pop_front();
  }
  est_.onAck(a, now, newestTaken);
  // Room for this tunnel; for the others the ACK only makes this one a
  // better choice than before.
  s_->wakeSenderLocked(*this);
}

void Tunnel::tickLocked(Clock::time_point now, uint64_t nowNs) {
  Session& s = *s_;
  s.mu_.assertHeld();
  ticks_++;
  if (ticks_ % static_cast<uint64_t>(std::max(timing_.pingEvery, 1)) == 0) {
    queueOwnLocked(ownPing_, kPing, nowNs);
  }
  if (!est_.onTick(now, !fly_.empty(), timing_.stallMin)) return;
  // The copies stay in fly_: a late ACK still clears them, and the peer
  // drops whichever copy comes second. The table holds live tunnels only,
  // this one among them.
  if (s.tunnels_.size() > 1) {
    for (const auto& e : fly_) s.retx_.push_back(e.f);
  }
  s.wakeSendersLocked();
}

void Tunnel::queueOwnLocked(Frame*& slot, uint8_t type, uint64_t num) {
  s_->mu_.assertHeld();
  if (slot) {
    slot->Num = num;
  } else {
    own_.push_back(controlFrame(type, 0, num));
    slot = &own_.back();
  }
  s_->wakeSenderLocked(*this);
}

void Tunnel::clearOwnLocked() {
  own_.clear();
  ownAck_ = ownPing_ = ownPong_ = nullptr;
}

bool Tunnel::nextFrameLocked(Frame& f) {
  Session& s = *s_;
  s.mu_.assertHeld();
  if (!own_.empty()) {
    Frame* front = &own_.front();
    for (Frame** slot : {&ownAck_, &ownPing_, &ownPong_}) {
      if (*slot == front) *slot = nullptr;
    }
    f = std::move(*front);
    own_.pop_front();
    return true;
  }
  if (!s.ctrl_.empty() && mayTakeCtrlLocked()) {
    f = s.popCtrlLocked();
    return true;
  }
  if (s.hasDataLocked() && mayTakeLocked() && s.popDataLocked(f)) {
    tookLocked(f, Clock::now());
    return true;
  }
  return false;
}

void Tunnel::tookLocked(const Frame& f, Clock::time_point now) {
  est_.onTake(f.wireLen(), now);
  fly_.push_back({est_.sent, now, f});
}

// ---- On the loop ----

void Tunnel::onReady(uint32_t ready) {
  if (killed_.load()) {
    detach();
    return;
  }
  if (ready & kWritable) {
    // Once what waited is out, the writers may go on.
    if (flushOut()) s_->pumpSoon(1u << loopIndex_);
  }
  if ((ready & kReadable) && !killed_.load()) readTurn();
}

void Tunnel::readTurn() {
  std::vector<Frame>& batch = inBatch_;
  batch.clear();
  bool nothingMore = false;
  Error err;
  Frame f;
  while (batch.size() < kReadBatch) {
    const std::span<uint8_t> into = in_.space();
    IoResult r = conn_->TryRead(into.data(), into.size());
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n == 0) {
      nothingMore = true;
      break;
    }
    auto [whole, bad] = in_.commit(r.n, f);
    if ((err = bad)) break;
    if (whole) batch.push_back(std::move(f));
  }
  if (!batch.empty()) {
    const Clock::time_point now = Clock::now();
    readBy_ = now + timing_.readIdle;
    // Nothing more is held anywhere on the way: not here, not in the
    // connection (a record that is not whole yet counts as held).
    const bool drained = nothingMore && !conn_->HasPending();
    const bool alive = handleFrames(batch, now, drained);
    batch.clear();
    if (!alive) return;
  }
  if (err) {
    Kill();
    return;
  }
  // A handler may have killed the tunnel meanwhile.
  if (detached_) return;
  // More may wait inside the connection, where the handle does not show it.
  if (!nothingMore) {
    loop_.post([hold = hold_] {
      Tunnel& t = *hold->t;
      t.guarded([&] {
        if (!t.killed_.load()) t.readTurn();
      });
    });
  }
  // A read may have made something to send (a TLS key update).
  if (conn_->WritePending()) setWant(kReadable | kWritable);
}

bool Tunnel::writeTurn(uint32_t& takers) {
  if (killed_.load()) return false;
  if (stuck_ && !flushOut()) return false;
  std::vector<Frame>& batch = outBatch_;
  batch.clear();
  int wantUnsent;
  {
    MutexLock lk(s_->mu_);
    mu_.assertHeld();
    if (dead_) return false;
    // Frames are taken as many at a time as fit before the next flush
    // point: the same frames, in the same order, flushed at the same points
    // as one by one.
    size_t gathered = 0;
    const uint64_t sentBefore = est_.sent;
    Frame f;
    while (gathered <= kFlushAt && nextFrameLocked(f)) {
      gathered += f.wireLen();
      batch.push_back(std::move(f));
    }
    if (est_.sent != sentBefore && s_->hasDataLocked()) takers |= s_->takersLocked();
    wantUnsent = unsentLimit(est_.rate);
  }
  // The unsent limit follows the rate, changed only when it moved by more
  // than a quarter: one system call now and then, outside the lock.
  if (std::abs(wantUnsent - unsent_) * 4 > unsent_) {
    conn_->SetUnsentLimit(wantUnsent);
    unsent_ = wantUnsent;
  }
  if (batch.empty()) return false;
  writeBy_ = Clock::now() + timing_.writeBlock;
  AppendWriter w(out_);
  for (const Frame& b : batch) {
    if (Error e = writeFrame(w, b)) {
      batch.clear();
      Kill();
      return false;
    }
  }
  batch.clear();
  flushOut();
  return true;
}

bool Tunnel::pumpTurn(uint32_t& takers) {
  bool went = false;
  guarded([&] { went = writeTurn(takers); });
  return went;
}

bool Tunnel::flushOut() {
  while (outPos_ < out_.size()) {
    IoResult r = conn_->TryWrite(out_.data() + outPos_, out_.size() - outPos_);
    if (r.err) {
      Kill();
      return false;
    }
    if (r.n == 0) break;
    outPos_ += r.n;
  }
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
    // What the connection still holds of it goes on when it can.
    if (conn_->WritePending()) {
      IoResult r = conn_->TryWrite(nullptr, 0);
      if (r.err) {
        Kill();
        return false;
      }
    }
  }
  const bool stuck = !out_.empty() || conn_->WritePending();
  if (stuck != stuck_) {
    stuck_ = stuck;
    blocked_.store(stuck, std::memory_order_relaxed);
    setWant(stuck ? kReadable | kWritable : kReadable);
    if (stuck) armTimer();
  }
  return !stuck;
}

void Tunnel::setWant(uint32_t want) {
  if (want == want_ || !watch_) return;
  if (loop_.setWant(watch_, want)) want_ = want;
}

void Tunnel::armTimer() {
  if (detached_) return;
  Deadline at = std::min(nextTick_, readBy_);
  if (stuck_) at = std::min(at, writeBy_);
  if (timer_ && timerAt_ <= at) return;
  if (timer_) loop_.cancel(timer_);
  timerAt_ = at;
  timer_ = loop_.at(at, [hold = hold_] {
    Tunnel& t = *hold->t;
    t.timer_ = 0;
    t.guarded([&] { t.onTimer(); });
  });
}

void Tunnel::onTimer() {
  if (killed_.load()) return;
  const Clock::time_point now = Clock::now();
  // No frame within the read idle time, or a write that did not get out in
  // the write block time: the connection is given up.
  if (now >= readBy_ || (stuck_ && now >= writeBy_)) {
    Kill();
    return;
  }
  if (now >= nextTick_) {
    if (now - nextTick_ > timing_.tick) nextTick_ = now;  // missed ticks are dropped
    nextTick_ += timing_.tick;
    MutexLock lk(mu_);
    if (dead_) return;
    tickLocked(now, nanosSinceStart());
  }
  armTimer();
}

}  // namespace vd::mux

#include "core/mux/session.h"

#include <algorithm>
#include <mutex>

namespace vd::mux {

namespace {

Error errIdsUsedUp() {
  return errOther("Velquin-Drasso-Sitzung: keine freien Stream-Nummern mehr");
}

}  // namespace

std::shared_ptr<Session> NewSession(const SessionId& sid, EventLoop* loop) {
  // Pins the package start time before any PING can be sent.
  (void)startTime();
  return std::shared_ptr<Session>(new Session(sid, loop));
}

Session::Session(const SessionId& sid, EventLoop* loop) : fixedLoop_(loop), sid_(sid) {}

EventLoop& Session::loopAt(size_t i) const { return fixedLoop_ ? *fixedLoop_ : muxLoop(i); }

Session::~Session() = default;

void Session::setTiming(const Timing& t) {
  MutexLock lk(mu_);
  timing_ = t;
}

void Session::setSendLimit(uint64_t bytes) {
  MutexLock lk(mu_);
  sendLimit_ = bytes;
}

size_t Session::pickLoop() const {
  if (fixedLoop_) return 0;
  size_t best = 0;
  for (size_t i = 1; i < muxLoopCount(); i++) {
    const int all = loopTunnels(i), bestAll = loopTunnels(best);
    if (all < bestAll ||
        (all == bestAll && pumps_[i].tunnels.load() < pumps_[best].tunnels.load())) {
      best = i;
    }
  }
  return best;
}

std::shared_ptr<Tunnel> Session::AddTunnel(ConnPtr conn) {
  std::shared_ptr<Tunnel> t;
  bool closed;
  {
    MutexLock lk(mu_);
    closed = closed_;
    const size_t i = closed ? 0 : pickLoop();
    t = std::shared_ptr<Tunnel>(new Tunnel(shared_from_this(), std::move(conn), timing_, i));
    heldFor(*t);
    if (closed) {
      t->dead_ = true;
    } else {
      // Counted until the loop lets go of it.
      pumps_[i].tunnels++;
      if (!fixedLoop_) countLoopTunnel(i, 1);
      addTunnelLocked(t);
      reannounceWindowsLocked(t.get());
    }
  }
  if (closed) {
    t->killed_.store(true);
    t->done_->set();
    t->conn_->Close();
    return t;
  }
  // Counted until the loop lets go of it.
  auto hold = std::make_shared<Tunnel::LoopHold>(t);
  t->hold_ = hold;
  t->onLoop([hold] { hold->t->attach(); });
  return t;
}

size_t Session::tunnelCount() const {
  MutexLock lk(mu_);
  return tunnels_.size();
}

Clock::duration Session::smallestRtt() const {
  MutexLock lk(mu_);
  int64_t best = 0;
  for (const auto& t : tunnels_) {
    heldFor(*t);
    const int64_t r = t->est_.srtt;
    if (r > 0 && (best == 0 || r < best)) best = r;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(best));
}

size_t Session::StreamCount() const {
  MutexLock lk(mu_);
  return streams_.size();
}

std::shared_ptr<Stream> Session::newStreamLocked(uint32_t id, bool peerOpens) {
  auto st = std::shared_ptr<Stream>(new Stream(shared_from_this(), id));
  heldFor(*st);
  st->awaitOpen_ = peerOpens;
  streams_[id] = st;
  return st;
}

Result<std::shared_ptr<Stream>> Session::Open(const std::string& target) {
  // The length field of a frame cannot say more.
  if (target.size() > kMaxFrameData) return {nullptr, errOther("velquin-drasso: Ziel zu lang")};
  SharedBytes data;
  if (!target.empty()) data = std::make_shared<const Bytes>(target.begin(), target.end());
  MutexLock lk(mu_);
  if (closed_) return {nullptr, errSessionClosed()};
  if (nextID_ > UINT32_MAX) return {nullptr, errIdsUsedUp()};
  auto st = newStreamLocked(static_cast<uint32_t>(nextID_));
  heldFor(*st);
  nextID_ += 2;
  enqueueLocked(*st, kFlagOpen, std::move(data));
  return {st, Error()};
}

void Session::enqueueLocked(Stream& st, uint8_t flag, SharedBytes data) {
  Frame f;
  f.Type = kData;
  f.Flag = flag;
  f.Stream = st.id_;
  f.Num = st.seqOut_++;
  f.Data = std::move(data);
  queued_ += f.wireLen();
  st.outq_.push_back(std::move(f));
  if (!st.inReady_) {
    st.inReady_ = true;
    ready_.push_back(st.shared_from_this());
  }
  wakeTakersLocked();
}

void Session::queueCtrlLocked(Frame f) {
  if (f.Type == kRst) ctrlRsts_++;
  ctrl_.push_back(std::move(f));
  wakeCtrlLocked();
}

Frame Session::popCtrlLocked() {
  Frame& front = ctrl_.front();
  if (front.Type == kRst) {
    ctrlRsts_--;
  } else if (front.Type == kWindow) {
    auto it = streams_.find(front.Stream);
    if (it != streams_.end()) {
      Stream& st = *it->second;
      heldFor(st);
      if (st.winQueued_ == &front) st.winQueued_ = nullptr;
    }
  }
  Frame f = std::move(front);
  ctrl_.pop_front();
  return f;
}

bool Session::popDataLocked(Frame& out) {
  if (!retx_.empty()) {
    out = std::move(retx_.front());
    retx_.pop_front();
    return true;
  }
  if (ready_.empty()) return false;
  std::shared_ptr<Stream> st = std::move(ready_.front());
  heldFor(*st);
  ready_.pop_front();
  out = std::move(st->outq_.front());
  st->outq_.pop_front();
  if (st->outq_.empty()) {
    st->inReady_ = false;
  } else {
    ready_.push_back(std::move(st));
  }
  queued_ -= out.wireLen();
  if (!roomWaiters_.empty()) roomFreedLocked();
  return true;
}

void Session::roomFreedLocked() {
  // Each woken stream is counted as taking one chunk: the room goes round
  // the waiters instead of to the first of them alone.
  uint64_t taken = queued_;
  while (!roomWaiters_.empty() && taken + kMaxChunk + kHeaderLen <= sendLimit_) {
    std::shared_ptr<Stream> st = roomWaiters_.front().lock();
    roomWaiters_.pop_front();
    if (!st) continue;
    heldFor(*st);
    st->waitsRoom_ = false;
    taken += kMaxChunk + kHeaderLen;
    wakeStreamLocked(*st);
  }
}

void Session::winLocked(Stream& st) {
  const uint64_t count = st.flow_.announce();
  if (st.winQueued_) {
    // The count is absolute: the waiting frame carries the new one.
    st.winQueued_->Num = count;
    return;
  }
  queueCtrlLocked(controlFrame(kWindow, st.id_, count));
  auto it = streams_.find(st.id_);
  if (it != streams_.end() && it->second.get() == &st) st.winQueued_ = &ctrl_.back();
}

void Session::eraseLocked(Stream& st) {
  auto it = streams_.find(st.id_);
  if (it != streams_.end() && it->second.get() == &st) {
    st.winQueued_ = nullptr;
    streams_.erase(it);
  }
}

void Session::maybeDoneLocked(Stream& st) {
  if (st.finSent_ && st.finRecv_ && !st.seq_.readable()) eraseLocked(st);
}

void Session::dropPendingLocked(Stream& st) { bufFreedLocked(st.seq_.dropHeld()); }

StreamSequencer::Piece Session::readLocked(Stream& st, size_t n) {
  StreamSequencer::Piece piece = st.seq_.take(n);
  bufFreedLocked(piece.freed);
  st.flow_.consumed += piece.len;
  if (st.flow_.windowDue(!st.seq_.readable())) winLocked(st);
  maybeDoneLocked(st);
  return piece;
}

void Session::reannounceWindowsLocked(Tunnel* on) {
  // A WINDOW lost with a tunnel must not stall the peer.
  for (auto& [id, st] : streams_) {
    heldFor(*st);
    const uint64_t consumed = st->flow_.consumed;
    if (consumed == 0) continue;
    if (on) {
      heldFor(*on);
      on->own_.push_back(controlFrame(kWindow, id, consumed));
    } else {
      queueCtrlLocked(controlFrame(kWindow, id, consumed));
    }
  }
}

void Session::requeueFlightLocked(std::deque<Frame>& flight) {
  // Ahead of what waits already: it was taken first.
  for (auto& f : retx_) flight.push_back(std::move(f));
  retx_.swap(flight);
  flight.clear();
}

void Session::dropOutLocked(Stream& st) {
  // Nobody wants a reset stream's data any more: sent behind the RST it
  // would only take room from the other streams.
  if (st.inReady_) {
    for (const Frame& f : st.outq_) queued_ -= f.wireLen();
    st.outq_.clear();
    st.inReady_ = false;
    auto it =
        std::find_if(ready_.begin(), ready_.end(), [&](const auto& r) { return r.get() == &st; });
    if (it != ready_.end()) ready_.erase(it);
    if (!roomWaiters_.empty()) roomFreedLocked();
  }
  const uint32_t id = st.id_;
  retx_.erase(
      std::remove_if(retx_.begin(), retx_.end(), [id](const Frame& f) { return f.Stream == id; }),
      retx_.end());
}

void Session::shedLocked(Stream& st) {
  resetLocalLocked(st);
  // Its memory is what the bound is about: what it received goes as well.
  bufFreedLocked(st.seq_.dropReadable());
}

void Session::resetLocalLocked(Stream& st) {
  if (st.reset_) return;
  st.reset_ = true;
  dropOutLocked(st);
  dropPendingLocked(st);
  queueCtrlLocked(controlFrame(kRst, st.id_, 0));
  wakeStreamLocked(st);
  eraseLocked(st);
}

void Session::handleDataLocked(Frame&& f) {
  // Held here: a reset below may take the stream out of the table.
  std::shared_ptr<Stream> hold;
  auto it = streams_.find(f.Stream);
  if (it != streams_.end()) {
    hold = it->second;
  } else {
    hold = unknownStreamLocked(f.Stream);
    if (!hold) return;
  }
  Stream* st = hold.get();
  heldFor(*st);
  if (st->reset_ || !st->seq_.isNew(static_cast<uint32_t>(f.Num))) return;
  if (!st->seq_.fits(f)) {
    resetLocalLocked(*st);
    return;
  }
  const size_t cost = StreamSequencer::costOf(f);
  // Many streams, each below its own bound, can still add up: beyond the
  // session's bound the stream holding the most goes, until the frame fits
  // or its own stream was the one.
  while (inBufTotal_.load(std::memory_order_relaxed) + cost > bufLimit_) {
    Stream* big = st;
    size_t most = st->seq_.cost() + cost;
    for (auto& [id, o] : streams_) {
      heldFor(*o);
      if (o->seq_.cost() > most) {
        big = o.get();
        most = o->seq_.cost();
      }
    }
    heldFor(*big);
    shedLocked(*big);
    if (big == st) return;
  }
  inBufTotal_.fetch_add(cost, std::memory_order_relaxed);
  const uint32_t before = st->seq_.next();
  if (st->seq_.arrive(f)) {
    deliverLocked(*st, std::move(f));
    while (!st->reset_ && st->seq_.popInOrder(f)) deliverLocked(*st, std::move(f));
  }
  if (st->seq_.next() != before) wakeStreamLocked(*st);
  maybeDoneLocked(*st);
}

void Session::deliverLocked(Stream& st, Frame&& f) {
  if (st.awaitOpen_) {
    st.awaitOpen_ = false;
    bufFreedLocked(st.seq_.consume(f));
    openedLocked(st, f);
    return;
  }
  const bool fin = f.Flag == kFlagFin;
  bufFreedLocked(st.seq_.deliver(std::move(f)));
  if (fin) st.finRecv_ = true;
}

void Session::handleRstLocked(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::shared_ptr<Stream> st = it->second;
  heldFor(*st);
  st->reset_ = true;
  st->winQueued_ = nullptr;
  dropOutLocked(*st);
  dropPendingLocked(*st);
  streams_.erase(it);
  wakeStreamLocked(*st);
}

void Session::handleWindowLocked(uint32_t id, uint64_t num) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& st = *it->second;
  heldFor(st);
  if (!st.flow_.onWindow(num)) return;
  // A waiting Write is woken once the window lets in all it has left, not
  // by every announcement on the way there (each would wake its thread for
  // a chunk or two). Nothing else waits for the window; a ready callback
  // hears of every change.
  if (st.flow_.wakesWaiters()) {
    wakeStreamLocked(st);
  } else if (st.ready_) {
    st.ready_();
  }
}

void Session::clearQueuesLocked() {
  for (auto& st : ready_) {
    heldFor(*st);
    st->outq_.clear();
    st->inReady_ = false;
  }
  ready_.clear();
  // Every waiter was reset with its stream; a stream opened later waits
  // anew.
  for (auto& w : roomWaiters_) {
    if (auto st = w.lock()) {
      heldFor(*st);
      st->waitsRoom_ = false;
    }
  }
  roomWaiters_.clear();
  ctrl_.clear();
  ctrlRsts_ = 0;
  retx_.clear();
  queued_ = 0;
}

void Session::addTunnelLocked(std::shared_ptr<Tunnel> t) {
  estimates_.push_back(&t->est_);
  tunnels_.push_back(std::move(t));
}

void Session::removeTunnelLocked(const Tunnel& t) {
  auto it =
      std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& o) { return o.get() == &t; });
  if (it == tunnels_.end()) return;
  estimates_.erase(estimates_.begin() + (it - tunnels_.begin()));
  tunnels_.erase(it);
  if (tunnels_.empty()) aloneSince_ = Clock::now();
}

void Session::resetLocked(Stream& st) {
  st.reset_ = true;
  st.winQueued_ = nullptr;
  dropPendingLocked(st);
  wakeStreamLocked(st);
}

void Session::ResetStreams() {
  MutexLock lk(mu_);
  resetStreamsLocked();
}

void Session::resetStreamsLocked() {
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  old.swap(streams_);
  for (auto& [id, st] : old) {
    heldFor(*st);
    resetLocked(*st);
  }
  clearQueuesLocked();
  wakeSendersLocked();
}

bool Session::ResetStreamsWhenAlone(Clock::duration limit, Clock::time_point now) {
  // Checked and done under one hold: a tunnel added in between keeps its
  // streams.
  MutexLock lk(mu_);
  if (closed_ || !tunnels_.empty() || streams_.empty() || now - aloneSince_ < limit) return false;
  resetStreamsLocked();
  return true;
}

void Session::Close() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Nothing is sent any more: the writers get no further turn.
    shut_.store(true);
    tunnels = tunnels_;
    old.swap(streams_);
    // Streams that left the table earlier have no waiters left: they were
    // woken when they were reset, closed or done.
    for (auto& [id, st] : old) {
      heldFor(*st);
      resetLocked(*st);
    }
  }
  for (auto& t : tunnels) t->Kill();
  // Nothing can send the queued frames any more; dropping them breaks the
  // reference cycles between the session and its streams.
  MutexLock lk(mu_);
  clearQueuesLocked();
  deferred_.clear();
}

Error Session::windowLocked(Stream& st, bool& more, bool& noRoom) {
  more = noRoom = false;
  if (st.reset_ || closed_) return errReset();
  if (st.closed_ || st.finSent_) return errClosedPipe();
  if (!st.flow_.open()) return Error();
  if (sendLimit_ > 0 && queued_ + kMaxChunk + kHeaderLen > sendLimit_) {
    noRoom = true;
    if (!st.waitsRoom_) {
      st.waitsRoom_ = true;
      roomWaiters_.push_back(st.weak_from_this());
    }
    return Error();
  }
  more = true;
  return Error();
}

Error Session::awaitWindowLocked(Stream& st, MutexLock& lk, Wakes& w, uint64_t left) {
  for (;;) {
    bool more, noRoom;
    if (Error e = windowLocked(st, more, noRoom)) return e;
    if (more) return Error();
    // What was queued must get going before this waits for the peer.
    wakes_ = nullptr;
    if (w.pumps) pumpSoon(w.pumps);
    w.pumps = 0;
    if (noRoom) {
      // roomFreedLocked wakes it.
      st.waitWrite(lk);
    } else {
      st.flow_.waitFor(left);
      st.waitWrite(lk);
      st.flow_.waited();
    }
    wakes_ = &w;
    gatherGen_++;
  }
}

}  // namespace vd::mux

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
  std::lock_guard<std::mutex> lk(mu_);
  timing_ = t;
}

void Session::setSendLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  sendLimit_ = bytes;
}

size_t Session::pickLoop() const {
  if (fixedLoop_) return 0;
  size_t best = 0;
  for (size_t i = 1; i < muxLoopCount(); i++) {
    const int all = loopTunnels(i), bestAll = loopTunnels(best);
    if (all < bestAll || (all == bestAll && pumps_[i].tunnels.load() < pumps_[best].tunnels.load())) {
      best = i;
    }
  }
  return best;
}

std::shared_ptr<Tunnel> Session::AddTunnel(ConnPtr conn) {
  std::shared_ptr<Tunnel> t;
  bool closed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed = closed_;
    const size_t i = closed ? 0 : pickLoop();
    t = std::shared_ptr<Tunnel>(new Tunnel(shared_from_this(), std::move(conn), timing_, i));
    if (closed) {
      t->dead_ = true;
    } else {
      // Counted until the loop lets go of it.
      pumps_[i].tunnels++;
      if (!fixedLoop_) countLoopTunnel(i, 1);
      addTunnelLocked(t);
      // A WINDOW lost with an earlier tunnel must not stall the peer.
      for (auto& [id, st] : streams_) {
        if (st->consumed_ > 0) t->own_.push_back(controlFrame(kWindow, id, st->consumed_));
      }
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
  std::lock_guard<std::mutex> lk(mu_);
  return tunnels_.size();
}

size_t Session::StreamCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return streams_.size();
}

std::shared_ptr<Stream> Session::newStreamLocked(uint32_t id) {
  auto st = std::shared_ptr<Stream>(new Stream(shared_from_this(), id));
  streams_[id] = st;
  return st;
}

Result<std::shared_ptr<Stream>> Session::Open(const std::string& target) {
  // The length field of a frame cannot say more.
  if (target.size() > kMaxFrameData) return {nullptr, errOther("velquin-drasso: Ziel zu lang")};
  SharedBytes data;
  if (!target.empty()) data = std::make_shared<const Bytes>(target.begin(), target.end());
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return {nullptr, errSessionClosed()};
  if (nextID_ > UINT32_MAX) return {nullptr, errIdsUsedUp()};
  auto st = newStreamLocked(static_cast<uint32_t>(nextID_));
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
    if (it != streams_.end() && it->second->winQueued_ == &front) it->second->winQueued_ = nullptr;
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
    st->waitsRoom_ = false;
    taken += kMaxChunk + kHeaderLen;
    wakeStreamLocked(*st);
  }
}

void Session::winLocked(Stream& st) {
  st.lastWin_ = st.consumed_;
  if (st.winQueued_) {
    // The count is absolute: the waiting frame carries the new one.
    st.winQueued_->Num = st.consumed_;
    return;
  }
  queueCtrlLocked(controlFrame(kWindow, st.id_, st.consumed_));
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
  if (st.finSent_ && st.finRecv_ && st.rq_.empty()) eraseLocked(st);
}

void Session::dropPendingLocked(Stream& st) {
  for (auto& [n, f] : st.pending_) bufSubLocked(st, f.dataLen() + kBufferEntryCost);
  st.pending_.clear();
}

void Session::dropOutLocked(Stream& st) {
  // Nobody wants a reset stream's data any more: sent behind the RST it
  // would only take room from the other streams.
  if (st.inReady_) {
    for (const Frame& f : st.outq_) queued_ -= f.wireLen();
    st.outq_.clear();
    st.inReady_ = false;
    auto it = std::find_if(ready_.begin(), ready_.end(), [&](const auto& r) { return r.get() == &st; });
    if (it != ready_.end()) ready_.erase(it);
    if (!roomWaiters_.empty()) roomFreedLocked();
  }
  const uint32_t id = st.id_;
  retx_.erase(std::remove_if(retx_.begin(), retx_.end(), [id](const Frame& f) { return f.Stream == id; }),
              retx_.end());
}

void Session::shedLocked(Stream& st) {
  resetLocalLocked(st);
  // Its memory is what the bound is about: what it received goes as well.
  size_t held = 0;
  for (auto& c : st.rq_) held += c->size() + kBufferEntryCost;
  bufSubLocked(st, held - st.rqOff_);
  st.rq_.clear();
  st.rqOff_ = 0;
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
  if (st->reset_) return;
  const uint32_t n = static_cast<uint32_t>(f.Num);
  if (n < st->seqIn_) return;
  if (n != st->seqIn_ && st->pending_.count(n)) return;
  const size_t cost = f.dataLen() + kBufferEntryCost;
  if (st->inBuf_ + cost > kMaxStreamBuffer) {
    resetLocalLocked(*st);
    return;
  }
  // Many streams, each below its own bound, can still add up: beyond the
  // session's bound the stream holding the most goes, until the frame fits
  // or its own stream was the one.
  while (inBufTotal_.load(std::memory_order_relaxed) + cost > bufLimit_) {
    Stream* big = st;
    size_t most = st->inBuf_ + cost;
    for (auto& [id, o] : streams_) {
      if (o->inBuf_ > most) {
        big = o.get();
        most = o->inBuf_;
      }
    }
    shedLocked(*big);
    if (big == st) return;
  }
  bufAddLocked(*st, cost);
  const uint32_t before = st->seqIn_;
  if (n == st->seqIn_) {
    deliverLocked(*st, std::move(f));
  } else {
    st->pending_.emplace(n, std::move(f));
  }
  while (!st->reset_ && !st->pending_.empty()) {
    auto p = st->pending_.find(st->seqIn_);
    if (p == st->pending_.end()) break;
    Frame next = std::move(p->second);
    st->pending_.erase(p);
    deliverLocked(*st, std::move(next));
  }
  if (st->seqIn_ != before) wakeStreamLocked(*st);
  maybeDoneLocked(*st);
}

void Session::deliverLocked(Stream& st, Frame&& f) {
  st.seqIn_++;
  const size_t len = f.dataLen();
  if (st.awaitOpen_) {
    st.awaitOpen_ = false;
    bufSubLocked(st, len + kBufferEntryCost);
    openedLocked(st, f);
    return;
  }
  if (f.Flag == kFlagData && len > 0) {
    st.rq_.push_back(std::move(f.Data));
    return;
  }
  bufSubLocked(st, len + kBufferEntryCost);
  if (f.Flag == kFlagFin) st.finRecv_ = true;
}

void Session::handleRstLocked(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::shared_ptr<Stream> st = it->second;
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
  // The peer cannot have consumed more than was written: a count beyond it
  // would let every later Write past the window.
  num = std::min(num, st.sent_);
  if (num <= st.peerWin_) return;
  st.peerWin_ = num;
  // A waiting Write is woken once the window lets in all it has left, not
  // by every announcement on the way there (each would wake its thread for
  // a chunk or two). Nothing else waits for the window; a ready callback
  // hears of every change.
  if (st.windowWaiters_ > 0 && num >= st.winWake_) {
    wakeStreamLocked(st);
  } else if (st.ready_) {
    st.ready_();
  }
}

void Session::clearQueuesLocked() {
  for (auto& st : ready_) {
    st->outq_.clear();
    st->inReady_ = false;
  }
  ready_.clear();
  // Every waiter was reset with its stream; a stream opened later waits
  // anew.
  for (auto& w : roomWaiters_) {
    if (auto st = w.lock()) st->waitsRoom_ = false;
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
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& o) { return o.get() == &t; });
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
  std::lock_guard<std::mutex> lk(mu_);
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  old.swap(streams_);
  for (auto& [id, st] : old) resetLocked(*st);
  clearQueuesLocked();
  wakeSendersLocked();
}

bool Session::ResetStreamsWhenAlone(Clock::duration limit, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !tunnels_.empty() || streams_.empty() || now - aloneSince_ < limit) return false;
  }
  ResetStreams();
  return true;
}

void Session::Close() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Nothing is sent any more: the writers get no further turn.
    shut_.store(true);
    tunnels = tunnels_;
    old.swap(streams_);
    // Streams that left the table earlier have no waiters left: they were
    // woken when they were reset, closed or done.
    for (auto& [id, st] : old) resetLocked(*st);
  }
  for (auto& t : tunnels) t->Kill();
  // Nothing can send the queued frames any more; dropping them breaks the
  // reference cycles between the session and its streams.
  std::lock_guard<std::mutex> lk(mu_);
  clearQueuesLocked();
  deferred_.clear();
}

Error Session::windowLocked(Stream& st, bool& more, bool& noRoom) {
  more = noRoom = false;
  if (st.reset_ || closed_) return errReset();
  if (st.closed_ || st.finSent_) return errClosedPipe();
  if (st.sent_ > st.peerWin_ && st.sent_ - st.peerWin_ > kStreamWindow) return Error();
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

Error Session::awaitWindowLocked(Stream& st, std::unique_lock<std::mutex>& lk, Wakes& w, uint64_t left) {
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
      // The peer's count at which all that is left goes in without another
      // wait (sent_ is more than the window ahead of peerWin_ here). One
      // chunk left: the count that lets that one in.
      const uint64_t at =
          st.sent_ + std::max<uint64_t>(left, kMaxChunk) - kMaxChunk - kStreamWindow;
      st.winWake_ = st.windowWaiters_ > 0 ? std::min(st.winWake_, at) : at;
      st.windowWaiters_++;
      st.waitWrite(lk);
      st.windowWaiters_--;
    }
    wakes_ = &w;
    gatherGen_++;
  }
}

}  // namespace vd::mux

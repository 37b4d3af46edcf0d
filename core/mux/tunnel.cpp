#include <algorithm>
#include <cmath>

#include "core/base/bufio.h"
#include "core/base/scope.h"
#include "core/base/thread.h"
#include "core/mux/session.h"

namespace vd::mux {

namespace {

constexpr size_t kIoBuffer = 65536;
// The reader takes in what has arrived, many frames at a time.
constexpr size_t kReadBuffer = 4 * kIoBuffer;
constexpr size_t kReadBatch = 64;
// The writer flushes once more than this is gathered.
constexpr size_t kFlushAt = 49152;
// An ACK goes out at the latest once this much DATA is unacknowledged.
constexpr uint64_t kAckEvery = 32767;
constexpr auto kRateMinGap = std::chrono::milliseconds(50);
constexpr int64_t kMaxRtt = 60'000'000'000;  // ns
constexpr int64_t kUnmeasuredRtt = 1'000'000'000;
constexpr auto kWriterSpin = std::chrono::microseconds(50);

std::mutex gTasksMu;
std::condition_variable gTasksCv;
size_t gTasks = 0;  // guarded by gTasksMu

void taskStarted() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  gTasks++;
}

void taskEnded() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  if (--gTasks == 0) gTasksCv.notify_all();
}

}  // namespace

size_t tunnelTasks() {
  std::lock_guard<std::mutex> lk(gTasksMu);
  return gTasks;
}

bool waitTunnelTasks(Deadline d) {
  std::unique_lock<std::mutex> lk(gTasksMu);
  auto none = [] { return gTasks == 0; };
  if (!hasDeadline(d)) {
    gTasksCv.wait(lk, none);
    return true;
  }
  return gTasksCv.wait_until(lk, d, none);
}

uint64_t sendWindow(double rate, int64_t srttNs, bool stalled) {
  constexpr uint64_t kMin = 131072, kMax = 16777216;
  if (stalled) return 16384;
  if (!(rate > 0) || srttNs <= 0) return 524288;
  // Clamped as a double first: the product can exceed every integer type.
  double bdp = 2.0 * rate * static_cast<double>(srttNs) / 1e9;
  if (!(bdp < static_cast<double>(kMax))) return kMax;
  uint64_t w = static_cast<uint64_t>(bdp) + 65536;
  return std::clamp(w, kMin, kMax);
}

Tunnel::Tunnel(std::shared_ptr<Session> s, ConnPtr conn, const Timing& timing)
    : s_(std::move(s)),
      conn_(std::move(conn)),
      timing_(timing),
      done_(Event::make()),
      progress_(Clock::now()) {}

std::shared_ptr<Tunnel> Session::AddTunnel(ConnPtr conn) {
  std::shared_ptr<Tunnel> t;
  bool closed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    t = std::shared_ptr<Tunnel>(new Tunnel(shared_from_this(), std::move(conn), timing_));
    closed = closed_;
    if (closed) {
      t->dead_ = true;
    } else {
      tunnels_.push_back(t);
      // A WINDOW lost with an earlier tunnel must not stall the peer.
      for (auto& [id, st] : streams_) {
        if (st->consumed_ > 0) t->own_.push_back(controlFrame(kWindow, id, st->consumed_));
      }
      wakeSendersLocked();
    }
  }
  if (closed) {
    t->done_->set();
    t->conn_->Close();
    return t;
  }
  if (!t->start()) t->Kill();
  return t;
}

bool Tunnel::start() {
  for (auto fn : {&Tunnel::reader, &Tunnel::writer, &Tunnel::pinger}) {
    taskStarted();
    bool ok = spawn([self = shared_from_this(), fn]() mutable {
      ScopeExit end(taskEnded);  // counted down after the tunnel is let go
      auto t = std::move(self);
      // A task that fails takes its tunnel with it: the others end, Done is
      // raised and the owner dials again, as after any tunnel error.
      if (!runReported([&] { ((*t).*fn)(); })) t->Kill();
    });
    if (!ok) {
      taskEnded();
      return false;
    }
  }
  return true;
}

bool Tunnel::Dead() const {
  std::lock_guard<std::mutex> lk(s_->mu_);
  return dead_;
}

bool Tunnel::IsStalled() const {
  std::lock_guard<std::mutex> lk(s_->mu_);
  return stalled_ && !dead_;
}

void Tunnel::Kill() {
  auto self = shared_from_this();
  Session& s = *s_;
  {
    std::lock_guard<std::mutex> lk(s.mu_);
    if (dead_) return;
    dead_ = true;
    auto it = std::find(s.tunnels_.begin(), s.tunnels_.end(), self);
    if (it != s.tunnels_.end()) {
      s.tunnels_.erase(it);
      if (s.tunnels_.empty()) s.aloneSince_ = Clock::now();
    }
    if (!s.closed_) {
      // Unacknowledged DATA goes out again first, over the other tunnels.
      std::deque<Frame> retx;
      for (auto& e : fly_) retx.push_back(std::move(e.f));
      for (auto& f : s.retx_) retx.push_back(std::move(f));
      s.retx_.swap(retx);
      for (auto& [id, st] : s.streams_) {
        if (st->consumed_ > 0) s.ctrl_.push_back(controlFrame(kWindow, id, st->consumed_));
      }
    }
    fly_.clear();
    clearOwnLocked();
    s.wakeSendersLocked();
  }
  done_->set();
  // Outside the lock: wakes this tunnel's blocked read and write.
  conn_->Close();
}

bool Tunnel::mayTakeLocked() const {
  if (dead_ || !hasRoomLocked()) return false;
  if (!s_->retx_.empty() && stalled_) {
    // Frames waiting to be sent again are often this tunnel's own copies:
    // they go over a tunnel that is not stalled while there is one.
    for (const auto& t : s_->tunnels_) {
      if (t.get() != this && !t->dead_ && !t->stalled_) return false;
    }
  }
  if (s_->backlogLocked()) return true;
  auto eff = [](int64_t srtt) { return srtt > 0 ? srtt : kUnmeasuredRtt; };
  const int64_t mine = eff(srtt_);
  for (const auto& t : s_->tunnels_) {
    if (t.get() == this || t->dead_ || t->stalled_ || !t->hasRoomLocked()) continue;
    if (eff(t->srtt_) < mine) return false;
  }
  return true;
}

void Tunnel::handleAckLocked(uint64_t a, Clock::time_point now) {
  if (!(acked_ < a && a <= sent_)) return;
  if (!haveLastAck_) {
    haveLastAck_ = true;
    lastAckT_ = now;
    lastAckV_ = a;
  } else if (now - lastAckT_ > kRateMinGap) {
    double secs = std::chrono::duration<double>(now - lastAckT_).count();
    double sample = static_cast<double>(a - lastAckV_) / secs;
    rate_ = rate_ == 0 ? sample : 0.75 * rate_ + 0.25 * sample;
    lastAckT_ = now;
    lastAckV_ = a;
  }
  acked_ = a;
  while (!fly_.empty() && fly_.front().end <= acked_) fly_.pop_front();
  progress_ = now;
  stalled_ = false;
  s_->wakeSendersLocked();
}

void Tunnel::handlePongLocked(uint64_t p, uint64_t nowNs) {
  if (p >= nowNs) return;
  uint64_t rtt = nowNs - p;
  if (rtt >= static_cast<uint64_t>(kMaxRtt)) return;
  const auto r = static_cast<int64_t>(rtt);
  srtt_ = srtt_ == 0 ? r : (r + 7 * srtt_) / 8;
}

void Tunnel::tickLocked(Clock::time_point now, uint64_t nowNs) {
  Session& s = *s_;
  ticks_++;
  if (ticks_ % static_cast<uint64_t>(std::max(timing_.pingEvery, 1)) == 0) {
    queueOwnLocked(ownPing_, kPing, nowNs);
  }
  if (fly_.empty()) {
    progress_ = now;
    return;
  }
  const Clock::duration limit = std::max<Clock::duration>(
      timing_.stallMin, std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(3 * srtt_)));
  if (now - progress_ > limit && !stalled_) {
    stalled_ = true;
    bool other = std::any_of(s.tunnels_.begin(), s.tunnels_.end(),
                             [this](const auto& t) { return t.get() != this && !t->dead_; });
    // The copies stay in fly_: a late ACK still clears them, and the peer
    // drops whichever copy comes second.
    if (other) {
      for (const auto& e : fly_) s.retx_.push_back(e.f);
    }
    s.wakeSendersLocked();
  }
}

void Tunnel::queueOwnLocked(Frame*& slot, uint8_t type, uint64_t num) {
  if (slot) {
    slot->Num = num;
  } else {
    own_.push_back(controlFrame(type, 0, num));
    slot = &own_.back();
  }
  s_->wakeSendersLocked();
}

void Tunnel::clearOwnLocked() {
  own_.clear();
  ownAck_ = ownPing_ = ownPong_ = nullptr;
}

bool Tunnel::nextFrameLocked(Frame& f) {
  Session& s = *s_;
  if (!own_.empty()) {
    Frame* front = &own_.front();
    for (Frame** slot : {&ownAck_, &ownPing_, &ownPong_}) {
      if (*slot == front) *slot = nullptr;
    }
    f = std::move(*front);
    own_.pop_front();
    return true;
  }
  if (!s.ctrl_.empty()) {
    f = s.popCtrlLocked();
    return true;
  }
  if (s.hasDataLocked() && mayTakeLocked() && s.popDataLocked(f)) {
    sent_ += f.wireLen();
    fly_.push_back({sent_, f});
    return true;
  }
  return false;
}

void Tunnel::writer() {
  Session& s = *s_;
  BufWriter bw(*conn_, kIoBuffer);
  // Frames are taken as many at a time as fit before the next flush point:
  // the same frames, in the same order, flushed at the same points as one
  // by one, with fewer turns of the lock.
  std::vector<Frame> batch;
  bool spun = false;
  std::unique_lock<std::mutex> lk(s.mu_);
  for (;;) {
    if (dead_) return;  // without flushing
    batch.clear();
    size_t gathered = bw.Buffered();
    Frame f;
    while (gathered <= kFlushAt && nextFrameLocked(f)) {
      gathered += f.wireLen();
      batch.push_back(std::move(f));
    }
    if (batch.empty() && bw.Buffered() == 0) {
      if (!spun) {
        // Watch for work a moment before sleeping: an ACK or the next chunk
        // often follows at once, and a wake-up costs more than the wait.
        spun = true;
        const uint32_t seen = s.sendGen_.load(std::memory_order_relaxed);
        lk.unlock();
        const Clock::time_point end = Clock::now() + kWriterSpin;
        for (unsigned i = 1; s.sendGen_.load(std::memory_order_acquire) == seen; i++) {
          if (i % 64 == 0 && Clock::now() >= end) break;
          cpuRelax();
        }
        lk.lock();
      } else {
        s.cond_.wait(lk);
      }
      continue;
    }
    spun = false;
    lk.unlock();
    Error err;
    if (!batch.empty()) conn_->SetWriteDeadline(Clock::now() + timing_.writeBlock);
    for (const Frame& b : batch) {
      if ((err = writeFrame(bw, b))) break;
    }
    bool flush = batch.empty() || bw.Buffered() > kFlushAt;
    if (!err && !flush) {
      lk.lock();
      if (dead_) return;
      if (!own_.empty() || !s.ctrl_.empty() || (s.hasDataLocked() && mayTakeLocked())) continue;
      lk.unlock();
      flush = true;
    }
    if (!err && flush) err = bw.Flush();
    if (err) {
      Kill();
      return;
    }
    lk.lock();
  }
}

void Tunnel::reader() {
  Session& s = *s_;
  BufReader br(*conn_, kReadBuffer);
  std::vector<Frame> batch;
  std::vector<std::function<void()>> deferred;
  Clock::time_point now = Clock::now();
  for (;;) {
    conn_->SetReadDeadline(now + timing_.readIdle);
    batch.clear();
    Frame f;
    Error err = readFrame(br, f);
    if (err) {
      Kill();
      return;
    }
    batch.push_back(std::move(f));
    // Frames already received whole (any frame fits in what is buffered) are
    // taken under the same lock and answered with one round of wake-ups.
    while (batch.size() < kReadBatch && br.Buffered() >= kHeaderLen + kMaxFrameData) {
      if ((err = readFrame(br, f))) break;
      batch.push_back(std::move(f));
    }
    now = Clock::now();
    const bool drained = !err && br.Buffered() == 0 && !conn_->HasPending();
    auto handleLocked = [&](Frame& b, bool last) {
      switch (b.Type) {
        case kData:
          recv_ += b.wireLen();
          s.handleDataLocked(std::move(b));
          break;
        case kRst:
          s.handleRstLocked(b.Stream);
          break;
        case kWindow:
          s.handleWindowLocked(b.Stream, b.Num);
          break;
        case kAck:
          handleAckLocked(b.Num, now);
          break;
        case kPing:
          queueOwnLocked(ownPong_, kPong, b.Num);
          break;
        case kPong:
          handlePongLocked(b.Num, nanosSinceStart());
          break;
      }
      // Only after the last frame can nothing more be buffered.
      if (recv_ - ack_ > kAckEvery || (drained && last && ack_ < recv_)) {
        ack_ = recv_;
        queueOwnLocked(ownAck_, kAck, recv_);
      }
    };
    for (size_t next = 0; next < batch.size();) {
      Session::Wakes wakes;
      {
        std::lock_guard<std::mutex> lk(s.mu_);
        Session::Gathering gather(s, wakes);
        // A frame that hands a stream to its handler ends the turn: the
        // handler runs before the frames after it are taken, as one by one.
        do {
          handleLocked(batch[next], next + 1 == batch.size());
          next++;
        } while (next < batch.size() && s.deferred_.empty());
        if (!s.deferred_.empty()) deferred.swap(s.deferred_);
      }
      s.fireWakes(wakes);
      for (auto& fn : deferred) fn();
      deferred.clear();
    }
    if (err) {
      Kill();
      return;
    }
  }
}

void Tunnel::pinger() {
  Clock::time_point next = Clock::now();
  for (;;) {
    next += timing_.tick;
    if (done_->waitUntil(next)) return;
    const Clock::time_point now = Clock::now();
    if (now - next > timing_.tick) next = now;  // missed ticks are dropped
    std::lock_guard<std::mutex> lk(s_->mu_);
    if (dead_) return;
    tickLocked(now, nanosSinceStart());
  }
}

}  // namespace vd::mux

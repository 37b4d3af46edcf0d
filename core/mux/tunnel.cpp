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

namespace {

// A time as the PING numbers count it.
uint64_t sinceStartNs(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t - startTime()).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

uint64_t sendWindow(double rate, int64_t srttNs, bool stalled) {
  constexpr uint64_t kMin = 131072, kMax = 16777216;
  if (stalled) return 16384;
  if (!(rate > 0) || srttNs <= 0) return 524288;
  // Clamped as a double first: the product can exceed every integer type.
  double bdp = 2.0 * rate * static_cast<double>(srttNs) / 1e9;
  if (!(bdp < static_cast<double>(kMax))) return kMax;
  uint64_t w = static_cast<uint64_t>(bdp) + 65536;
  const uint64_t floor = rate * 0.25 < static_cast<double>(kMin)
                             ? static_cast<uint64_t>(rate * 0.25)
                             : kMin;
  return std::clamp(w, floor, kMax);
}

int unsentLimit(double rate) {
  constexpr double kMinUnsent = 16 * 1024;
  if (!(rate > 0)) return kTunnelUnsent;
  return static_cast<int>(std::clamp(rate * 0.025, kMinUnsent, double(kTunnelUnsent)));
}

Tunnel::Tunnel(std::shared_ptr<Session> s, ConnPtr conn, const Timing& timing)
    : s_(std::move(s)),
      conn_(std::move(conn)),
      timing_(timing),
      done_(Event::make()),
      progress_(Clock::now()),
      heard_(progress_) {}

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
  if (s_->backlogLocked()) return backlogTakeLocked();
  auto eff = [](int64_t srtt) { return srtt > 0 ? srtt : kUnmeasuredRtt; };
  const int64_t mine = eff(srtt_);
  for (const auto& t : s_->tunnels_) {
    if (t.get() == this || t->dead_ || t->stalled_ || !t->hasRoomLocked()) continue;
    if (eff(t->srtt_) < mine) return false;
  }
  return true;
}

// Control frames (WINDOW, RST) go over a tunnel on which the peer is heard.
// One whose link went silent would hold them until it answers again, and a
// WINDOW held there can keep the peer waiting for the whole silence, longer
// than any stall rule: after a short while without a frame, while another
// tunnel hears the peer, it takes none. A stalled tunnel takes none while
// another is not stalled.
bool Tunnel::mayTakeCtrlLocked() const {
  constexpr auto kHeardSlack = std::chrono::milliseconds(100);
  for (const auto& t : s_->tunnels_) {
    if (t.get() == this || t->dead_ || t->stalled_) continue;
    if (stalled_ || t->heard_ - heard_ > kHeardSlack) return false;
  }
  return true;
}

double Tunnel::arrivalLocked(uint64_t extra) const {
  const int64_t path = pathRtt_ > 0 ? pathRtt_ : srtt_;
  if (!(pathRate_ > 0) || path <= 0) return -1;
  // What the tunnel holds drains at its rate, and no ACK comes back sooner
  // than a round trip; the data itself is there half a round trip earlier.
  const double rtt = static_cast<double>(path) / 1e9;
  return std::max(rtt, static_cast<double>(sent_ - acked_) / pathRate_) +
         static_cast<double>(extra) / pathRate_ - rtt / 2;
}

namespace {

// A tunnel as the others see it: from `start` seconds from now it delivers
// at `rate` bytes per second.
struct Pipe {
  double start, rate;
};

// When the pipes together would have delivered `bytes`.
double deliveredBy(Pipe* pipes, size_t n, double bytes) {
  std::sort(pipes, pipes + n, [](const Pipe& a, const Pipe& b) { return a.start < b.start; });
  double t = pipes[0].start, rate = 0;
  for (size_t i = 0; i < n; i++) {
    rate += pipes[i].rate;
    const double next = i + 1 < n ? pipes[i + 1].start : HUGE_VAL;
    if (rate * (next - t) >= bytes) return t + bytes / rate;
    bytes -= rate * (next - t);
    t = next;
  }
  return t;
}

}  // namespace

// With a backlog a tunnel with room takes DATA only when the frame would
// arrive in time. A tunnel that crawls (a lossy link under a loss-based
// congestion control) would otherwise hold frames that its stream waits for
// at the peer, until the stream's window is spent and the other tunnels sit
// empty. In time is either of:
// - no other live tunnel would deliver the frame sooner;
// - it arrives, even when its TCP has to send it once more (a round trip
//   later), no later than the other live tunnels would have delivered all
//   that waits in the session: nothing behind it waits for it longer than
//   it waits for them.
// A frame to send again holds its stream up already: it goes only where it
// arrives first. Tunnels without estimates yet take enough to get them.
bool Tunnel::backlogTakeLocked() const {
  const Session& s = *s_;
  constexpr uint64_t kFrame = kHeaderLen + kMaxChunk;
  // As much as the smallest window of a measured tunnel.
  constexpr uint64_t kProbe = 131072;
  // More tunnels than this in one session do not happen on a PC; beyond
  // it the rest count as not there, so this one takes sooner, not later.
  constexpr size_t kMaxPipes = 16;
  Pipe pipes[kMaxPipes];
  size_t n = 0;
  const double mine = arrivalLocked(kFrame);
  bool others = false;  // another live tunnel that is not stalled
  bool sooner = false;  // one of them delivers the frame sooner
  for (const auto& t : s.tunnels_) {
    if (t.get() == this || t->dead_ || t->stalled_) continue;
    others = true;
    const double a = t->arrivalLocked(kFrame);
    if (a < 0 || n == kMaxPipes) continue;
    if (mine < 0 || a < mine) sooner = true;
    pipes[n++] = {t->arrivalLocked(0), t->pathRate_};
  }
  if (!others) return true;
  // A stalled tunnel's frames wait for its link to answer again.
  if (stalled_) return false;
  if (mine < 0) {
    if (!s.retx_.empty()) return !sooner;
    return sent_ - acked_ < kProbe;
  }
  if (!sooner) return true;
  if (!s.retx_.empty()) return false;
  const double resend = static_cast<double>(pathRtt_ > 0 ? pathRtt_ : srtt_) / 1e9;
  return mine + resend <= deliveredBy(pipes, n, static_cast<double>(s.queued_));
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
  if (pathBase_ && now - pathBaseT_ > kRateMinGap) {
    const double sample = static_cast<double>(a - pathBaseV_) /
                          std::chrono::duration<double>(now - pathBaseT_).count();
    pathRate_ = pathRate_ == 0 ? sample : 0.75 * pathRate_ + 0.25 * sample;
    pathBaseT_ = now;
    pathBaseV_ = a;
  }
  if (a == sent_) pathBase_ = false;  // idle from here on, until it takes DATA again
  acked_ = a;
  while (!fly_.empty() && fly_.front().end <= acked_) fly_.pop_front();
  progress_ = now;
  if (stalled_) silentTo_ = sinceStartNs(now);
  stalled_ = false;
  s_->wakeSendersLocked();
}

void Tunnel::handlePongLocked(uint64_t p, uint64_t nowNs) {
  if (p >= nowNs) return;
  uint64_t rtt = nowNs - p;
  if (rtt >= static_cast<uint64_t>(kMaxRtt)) return;
  const auto r = static_cast<int64_t>(rtt);
  srtt_ = srtt_ == 0 ? r : (r + 7 * srtt_) / 8;
  if (p >= silentFrom_ && (stalled_ || p <= silentTo_)) return;
  pathRtt_ = pathRtt_ == 0 ? r : (r + 7 * pathRtt_) / 8;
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
    silentFrom_ = sinceStartNs(progress_);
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
  if (!s.ctrl_.empty() && mayTakeCtrlLocked()) {
    f = s.popCtrlLocked();
    return true;
  }
  if (s.hasDataLocked() && mayTakeLocked() && s.popDataLocked(f)) {
    if (sent_ == acked_) {
      pathBase_ = true;
      pathBaseT_ = Clock::now();
      pathBaseV_ = acked_;
    }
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
  int unsent = kTunnelUnsent;  // what the connection was set up with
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
    // The unsent limit follows the rate, changed only when it moved by more
    // than a quarter: one system call now and then, outside the lock.
    const int wantUnsent = unsentLimit(rate_);
    const bool setUnsent = std::abs(wantUnsent - unsent) * 4 > unsent;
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
    if (setUnsent) {
      conn_->SetUnsentLimit(wantUnsent);
      unsent = wantUnsent;
    }
    Error err;
    if (!batch.empty()) conn_->SetWriteDeadline(Clock::now() + timing_.writeBlock);
    for (const Frame& b : batch) {
      if ((err = writeFrame(bw, b))) break;
    }
    bool flush = batch.empty() || bw.Buffered() > kFlushAt;
    if (!err && !flush) {
      lk.lock();
      if (dead_) return;
      if (!own_.empty() || (!s.ctrl_.empty() && mayTakeCtrlLocked()) ||
          (s.hasDataLocked() && mayTakeLocked())) {
        continue;
      }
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
        heard_ = now;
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

#pragma once
// Helpers for the multiplexer's tests: a look inside sessions, a raw frame
// peer on the far end of a socket pair, a relay that delays, cuts or silences
// a tunnel, and a checkable byte pattern.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mux/frame_testing.h"
#include "core/mux/session.h"
#include "core/net/bufio.h"
#include "core/net/socket.h"
#include "support/hang.h"

namespace vd::mux {

// Reaches the guarded state of sessions, streams and tunnels, each call under
// the session's lock.
class TestPeer {
 public:
  using Lock = MutexLock;

  static uint64_t queued(Session& s) {
    Lock l(s.mu_);
    return s.queued_;
  }
  static std::vector<std::shared_ptr<Stream>> streams(Session& s) {
    Lock l(s.mu_);
    std::vector<std::shared_ptr<Stream>> v;
    for (auto& [id, st] : s.streams_) v.push_back(st);
    return v;
  }
  static std::vector<Frame> ctrl(Session& s) {
    Lock l(s.mu_);
    return {s.ctrl_.begin(), s.ctrl_.end()};
  }
  static std::vector<Frame> retx(Session& s) {
    Lock l(s.mu_);
    return {s.retx_.begin(), s.retx_.end()};
  }
  static size_t readyLen(Session& s) {
    Lock l(s.mu_);
    return s.ready_.size();
  }
  static void pushRetx(Session& s, Frame f) {
    Lock l(s.mu_);
    s.retx_.push_back(std::move(f));
  }
  static void setBufLimit(Session& s, size_t n) {
    Lock l(s.mu_);
    s.bufLimit_ = n;
  }
  static size_t bufTotal(Session& s) {
    Lock l(s.mu_);
    return s.inBufTotal_.load();
  }
  static void setNextID(Session& s, uint64_t id) {
    Lock l(s.mu_);
    s.nextID_ = id;
  }
  static void setClosed(Session& s) {
    Lock l(s.mu_);
    s.closed_ = true;
  }
  static bool popData(Session& s, Frame& f) {
    Lock l(s.mu_);
    return s.popDataLocked(f);
  }
  // What a tunnel writer does with the first control frame.
  static bool popCtrl(Session& s, Frame& f) {
    Lock l(s.mu_);
    if (s.ctrl_.empty()) return false;
    f = s.popCtrlLocked();
    return true;
  }
  static void data(Session& s, Frame f) {
    Lock l(s.mu_);
    s.handleDataLocked(std::move(f));
  }
  static void rst(Session& s, uint32_t id) {
    Lock l(s.mu_);
    s.handleRstLocked(id);
  }
  static void window(Session& s, uint32_t id, uint64_t n) {
    Lock l(s.mu_);
    s.handleWindowLocked(id, n);
  }

  static std::vector<Frame> outq(Stream& st) {
    Lock l(st.mu_);
    return {st.outq_.begin(), st.outq_.end()};
  }
  static uint64_t sent(Stream& st) {
    Lock l(st.mu_);
    return st.flow_.sent;
  }
  static uint64_t peerWin(Stream& st) {
    Lock l(st.mu_);
    return st.flow_.peerWin;
  }
  static uint64_t consumed(Stream& st) {
    Lock l(st.mu_);
    return st.flow_.consumed;
  }
  static uint64_t lastWin(Stream& st) {
    Lock l(st.mu_);
    return st.flow_.lastWin;
  }
  static size_t rqBytes(Stream& st) {
    Lock l(st.mu_);
    return st.seq_.readableBytes();
  }
  static size_t inBuf(Stream& st) {
    Lock l(st.mu_);
    return st.seq_.cost();
  }
  static bool isReset(Stream& st) {
    Lock l(st.mu_);
    return st.reset_;
  }
  static void setSent(Stream& st, uint64_t v) {
    Lock l(st.mu_);
    st.flow_.sent = v;
  }
  static void setSeqOut(Stream& st, uint32_t v) {
    Lock l(st.mu_);
    st.seqOut_ = v;
  }
  static void setConsumed(Stream& st, uint64_t v) {
    Lock l(st.mu_);
    st.flow_.consumed = v;
  }

  // A tunnel in the session's set whose tasks never run: the test plays them.
  static std::shared_ptr<Tunnel> idleTunnel(Session& s, ConnPtr conn) {
    Lock l(s.mu_);
    auto t =
        std::shared_ptr<Tunnel>(new Tunnel(s.shared_from_this(), std::move(conn), s.timing_, 0));
    s.addTunnelLocked(t);
    return t;
  }
  // What the writer does when it takes DATA for the tunnel.
  static bool take(Tunnel& t, Frame* out = nullptr, Clock::time_point now = Clock::now()) {
    Lock l(t.s_->mu_);
    t.s_->heldFor(t);
    Frame f;
    if (!t.s_->hasDataLocked() || !t.mayTakeLocked() || !t.s_->popDataLocked(f)) return false;
    t.tookLocked(f, now);
    if (out) *out = f;
    return true;
  }
  static bool mayTake(Tunnel& t) {
    Lock l(t.mu_);
    return t.mayTakeLocked();
  }
  static void ack(Tunnel& t, uint64_t a, Clock::time_point now) {
    Lock l(t.mu_);
    t.handleAckLocked(a, now);
  }
  static void tick(Tunnel& t, Clock::time_point now) {
    Lock l(t.mu_);
    t.tickLocked(now, 0);
  }
  static void setFlight(Tunnel& t, uint64_t sent, const std::vector<uint64_t>& ends) {
    Lock l(t.mu_);
    t.est_.sent = sent;
    t.fly_.clear();
    for (uint64_t e : ends) {
      Frame f;
      f.Type = kData;
      f.Num = e;
      t.fly_.push_back({e, Clock::time_point(), f});
    }
  }
  static std::vector<uint64_t> flyEnds(Tunnel& t) {
    Lock l(t.mu_);
    std::vector<uint64_t> v;
    for (auto& e : t.fly_) v.push_back(e.end);
    return v;
  }
  static void setProgress(Tunnel& t, Clock::time_point p) {
    Lock l(t.mu_);
    t.est_.progress = p;
  }
  static void setStalled(Tunnel& t, bool v) {
    Lock l(t.mu_);
    t.est_.stalled = v;
  }
  static int64_t srtt(Tunnel& t) {
    Lock l(t.mu_);
    return t.est_.srtt;
  }
  static void setSrtt(Tunnel& t, int64_t ns) {
    Lock l(t.mu_);
    t.est_.srtt = ns;
  }
  static uint64_t acked(Tunnel& t) {
    Lock l(t.mu_);
    return t.est_.acked;
  }
  // DATA received on the tunnel: the reader has handled every frame up to
  // a DATA frame once this covers it.
  static uint64_t recv(Tunnel& t) {
    Lock l(t.mu_);
    return t.ack_.received();
  }
  // What the reader does with frames it took in; `drained`: nothing more
  // is on the way. False once the tunnel is dead.
  static bool handle(Tunnel& t, std::vector<Frame> frames, bool drained = true,
                     Clock::time_point now = Clock::now()) {
    return t.handleFrames(frames, now, drained);
  }
  static size_t loopIndex(const Tunnel& t) { return t.loopIndex_; }
  static std::vector<Frame> own(Tunnel& t) {
    Lock l(t.mu_);
    return {t.own_.begin(), t.own_.end()};
  }
};

inline std::string frameText(const Frame& f) { return f.Data ? toString(*f.Data) : std::string(); }

// Plays the server on the far end of one tunnel, frame by frame.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<SocketConn> c) : conn_(std::move(c)), br_(*conn_, 65536) {}

  // The next frame within the timeout; false on timeout or a closed tunnel.
  bool next(Frame& f, Clock::duration timeout = testing::kHang) {
    conn_->SetReadDeadline(after(timeout));
    return !readFrame(br_, f);
  }
  // The next frame of one type; others are skipped (and counted when DATA).
  bool nextOf(uint8_t type, Frame& f, Clock::duration timeout = testing::kHang) {
    Deadline d = after(timeout);
    for (;;) {
      Clock::duration left = d - Clock::now();
      if (left <= Clock::duration::zero() || !next(f, left)) return false;
      if (f.Type == kData) dataSeen += f.wireLen();
      if (f.Type == kAck) lastAck = f.Num;
      if (f.Type == type) return true;
    }
  }
  bool send(const Frame& f) {
    BufWriter w(*conn_, 70000);
    return !writeFrame(w, f) && !w.Flush();
  }
  SocketConn& conn() { return *conn_; }
  uint64_t dataSeen = 0;  // wireLen of the DATA frames skipped or taken
  uint64_t lastAck = 0;   // the last ACK skipped or taken

 private:
  std::shared_ptr<SocketConn> conn_;
  BufReader br_;
};

// A session with tunnels to raw peers over socket pairs.
struct PeerPair {
  std::shared_ptr<Tunnel> tunnel;
  std::unique_ptr<RawPeer> peer;
};
inline PeerPair addRawTunnel(Session& s) {
  auto [a, b] = socketPair();
  PeerPair p;
  p.tunnel = s.AddTunnel(ConnPtr(std::move(a)));
  p.peer = std::make_unique<RawPeer>(std::shared_ptr<SocketConn>(std::move(b)));
  return p;
}

// Carries one tunnel between two socket pairs, each way after a delay. It can
// cut the tunnel (both sockets closed) or silence it (everything dropped, the
// sockets stay open).
class Relay {
 public:
  explicit Relay(Clock::duration delay) : delay_(delay) {
    auto [c1, c2] = socketPair();
    auto [s1, s2] = socketPair();
    clientEnd = std::shared_ptr<SocketConn>(std::move(c1));
    serverEnd = std::shared_ptr<SocketConn>(std::move(s2));
    a_ = std::shared_ptr<SocketConn>(std::move(c2));
    b_ = std::shared_ptr<SocketConn>(std::move(s1));
    dirs_[0].src = a_;
    dirs_[0].dst = b_;
    dirs_[1].src = b_;
    dirs_[1].dst = a_;
    for (auto& d : dirs_) {
      threads_.emplace_back([this, &d] { pump(d); });
      threads_.emplace_back([this, &d] { drain(d); });
    }
  }
  ~Relay() {
    cut();
    for (auto& t : threads_) t.join();
  }
  void cut() {
    stop_ = true;
    a_->Close();
    b_->Close();
    clientEnd->Close();
    serverEnd->Close();
    for (auto& d : dirs_) {
      std::lock_guard<std::mutex> l(d.mu);
      d.cv.notify_all();
    }
  }
  void silence() {
    silent_ = true;
    for (auto& d : dirs_) {
      std::lock_guard<std::mutex> l(d.mu);
      d.q.clear();
      d.bytes = 0;
      d.cv.notify_all();
    }
  }

  std::shared_ptr<SocketConn> clientEnd, serverEnd;

 private:
  struct Chunk {
    Clock::time_point at;
    Bytes b;
  };
  struct Dir {
    std::shared_ptr<SocketConn> src, dst;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> q;
    size_t bytes = 0;
  };
  static constexpr size_t kMaxQueued = 4u << 20;

  void pump(Dir& d) {
    Bytes buf(65536);
    for (;;) {
      IoResult r = d.src->Read(buf.data(), buf.size());
      if (r.err || stop_) break;
      if (silent_) continue;
      std::unique_lock<std::mutex> l(d.mu);
      d.cv.wait(l, [&] { return stop_ || silent_ || d.bytes < kMaxQueued; });
      if (stop_) break;
      if (silent_) continue;
      d.q.push_back({Clock::now() + delay_, Bytes(buf.begin(), buf.begin() + r.n)});
      d.bytes += r.n;
      d.cv.notify_all();
    }
    cut();
  }
  void drain(Dir& d) {
    for (;;) {
      Chunk c;
      {
        std::unique_lock<std::mutex> l(d.mu);
        d.cv.wait(l, [&] { return stop_ || !d.q.empty(); });
        if (stop_) return;
        Clock::time_point at = d.q.front().at;
        if (Clock::now() < at) {
          d.cv.wait_until(l, at, [&] { return stop_.load(); });
          continue;
        }
        c = std::move(d.q.front());
        d.q.pop_front();
        d.bytes -= c.b.size();
        d.cv.notify_all();
      }
      if (silent_) continue;
      if (d.dst->Write(c.b.data(), c.b.size()).err) {
        cut();
        return;
      }
    }
  }

  const Clock::duration delay_;
  std::shared_ptr<SocketConn> a_, b_;
  Dir dirs_[2];
  std::atomic<bool> stop_{false}, silent_{false};
  std::vector<std::thread> threads_;
};

// A byte pattern that differs for every position and seed, so lost,
// doubled or reordered pieces show.
inline uint8_t patternByte(uint64_t seed, uint64_t i) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (i & 7)));
}
inline void fillPattern(uint64_t seed, uint64_t off, uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; k++) p[k] = patternByte(seed, off + k);
}
inline bool checkPattern(uint64_t seed, uint64_t off, const uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (p[k] != patternByte(seed, off + k)) return false;
  return true;
}

inline SessionId testSid(uint8_t b) {
  SessionId sid{};
  sid.fill(b);
  return sid;
}

// Polls cond until it holds or the timeout passes.
template <class F>
bool eventually(F cond, Clock::duration timeout = testing::kHang) {
  Deadline d = after(timeout);
  while (!cond()) {
    if (Clock::now() >= d) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A call running in a future is still blocked after a while, or ends soon.
template <class T>
bool blocked(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}
template <class T>
bool finishes(std::future<T>& f) {
  return f.wait_for(testing::kHang) == std::future_status::ready;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vd::mux

#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/conn.h"
#include "core/base/event.h"
#include "core/base/event_loop.h"
#include "core/base/time.h"
#include "core/mux/frame.h"
#include "core/mux/frame_reader.h"
#include "core/mux/hello.h"
#include "core/mux/taking_rule.h"
#include "core/mux/tunnel_estimates.h"

namespace vd::mux {

class Session;
class Stream;
class Tunnel;

// The most loops the multiplexer spreads tunnels over.
inline constexpr size_t kMaxMuxLoops = 4;
// Chunks a Write queues under one lock.
inline constexpr size_t kWriteBatch = 16;
// Written data a stream may have beyond what the peer announced as consumed
// (plus one chunk).
inline constexpr uint64_t kStreamWindow = 4u << 20;
// A WINDOW goes out at least once per this many bytes read.
inline constexpr uint64_t kWindowStep = 131072;
// What one stream may hold from the peer (delivered and out of order), each
// buffered frame counted as its data plus kBufferEntryCost. A peer that keeps
// to our WINDOW announcements stays far below it; beyond it the stream is
// reset locally and an RST tells the peer.
inline constexpr size_t kMaxStreamBuffer = 16u << 20;
inline constexpr size_t kBufferEntryCost = 64;
// What all streams of a session together may hold from the peer, counted
// the same way. Far above what a peer keeping to the windows of a few dozen
// unread streams can send; beyond it the stream holding the most is reset
// and what it held dropped.
inline constexpr size_t kMaxSessionBuffer = 128u << 20;

// The times that rule a tunnel. NewSession uses these values; tests and
// benchmarks may shorten them before adding tunnels.
struct Timing {
  Clock::duration readIdle = std::chrono::seconds(8);     // no frame: tunnel dies
  Clock::duration writeBlock = std::chrono::seconds(30);  // a blocked write: tunnel dies
  Clock::duration tick = std::chrono::milliseconds(200);  // pinger clock
  int pingEvery = 5;                                      // ticks per PING
  Clock::duration stallMin = std::chrono::milliseconds(600);
};

// A frame without data (WINDOW, RST, ACK, PING, PONG).
inline Frame controlFrame(uint8_t type, uint32_t id, uint64_t num) {
  Frame f;
  f.Type = type;
  f.Stream = id;
  f.Num = num;
  return f;
}

// One ordered, flow-controlled byte stream of a session. Used as an ordinary
// connection; one task may read while another writes.
class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;
  IoResult Read(uint8_t* p, size_t n) override;
  // Returns once the data is queued, not when it is sent.
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  // Resets the stream unless both directions have ended.
  void Close() override;
  // Queues a FIN. Never fails.
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override;
  // Writes only wait for the peer's window; they have no deadline.
  void SetWriteDeadline(Deadline) override {}

  // Without waiting, for a caller on an event loop (a proxy's pipe): what
  // Read would return, or 0 and no error where it would wait. A passed read
  // deadline is reported, but nothing wakes the caller for it.
  IoResult TryRead(uint8_t* p, size_t n) override;
  // Queues what the peer's window lets through now, in the chunks Write
  // makes; 0 and no error when the window is full.
  IoResult TryWrite(const uint8_t* p, size_t n) override;
  // fn runs after every change that may let a TryRead or TryWrite that
  // found nothing to do go on, or that ends the stream: data, the peer's FIN
  // or RST, a larger window, a reset or close of the stream or session, a
  // new read deadline. It runs on whichever task made the change, with the
  // session's lock held: it only passes the news on (posts to a loop, sets
  // a flag) and never calls into the multiplexer. Null removes it; so does
  // Close.
  void SetReadyCallback(std::function<void()> fn);

  uint32_t id() const { return id_; }
  // Data bytes of ours the peer has announced as consumed (its WINDOW
  // count), never more than were written.
  uint64_t PeerConsumed() const;

 private:
  friend class Session;
  friend class Tunnel;
  friend class ServerSession;
  friend class TestPeer;

  Stream(std::shared_ptr<Session> s, uint32_t id);
  void waitRead(std::unique_lock<std::mutex>& lk);
  void waitWrite(std::unique_lock<std::mutex>& lk);
  // What a read finds with nothing buffered: an error that ends it, or none
  // (it would wait).
  Error readEndLocked() const;
  // Takes one buffered chunk's bytes into p (rq_ not empty).
  IoResult takeLocked(std::unique_lock<std::mutex>& lk, uint8_t* p, size_t n);
  // Queues chunks of p while the window lets it; `wait` waits for the window.
  IoResult writeChunks(const uint8_t* p, size_t n, bool wait);

  const std::shared_ptr<Session> s_;
  const uint32_t id_;
  // Everything below is guarded by s_->mu_.
  uint32_t seqOut_ = 0;
  std::deque<Frame> outq_;
  bool inReady_ = false;
  uint64_t sent_ = 0;
  uint64_t peerWin_ = 0;
  uint32_t seqIn_ = 0;
  std::map<uint32_t, Frame> pending_;
  std::deque<SharedBytes> rq_;
  size_t rqOff_ = 0;      // bytes of rq_.front() already read
  size_t inBuf_ = 0;      // buffered from the peer, counted as for kMaxStreamBuffer
  uint64_t consumed_ = 0;
  uint64_t lastWin_ = 0;
  bool finSent_ = false;
  bool finRecv_ = false;
  bool reset_ = false;
  bool closed_ = false;
  bool awaitOpen_ = false;  // made by the peer; its first frame names the target
  // The WINDOW of this stream waiting in the session's ctrl_, if any: a newer
  // count goes into it instead of behind it. Set only while the stream is in
  // the table, so the frame's sender can always find the stream.
  Frame* winQueued_ = nullptr;
  uint64_t wakeGen_ = 0;  // the session's gathering that holds its wake-up
  int windowWaiters_ = 0;  // Writes waiting for the peer's window
  uint64_t winWake_ = 0;   // the peerWin_ that wakes the first of them
  Deadline readDL_ = kNoDeadline;
  // This stream's Read and Write wait here, under s_->mu_: a frame for one
  // stream wakes only its own callers, not those of every idle stream.
  std::condition_variable cv_;
  std::function<void()> ready_;  // SetReadyCallback's
};

// One TLS connection (any Conn that an event loop can drive) carrying frames
// of one session. Its three tasks (reader, writer, pinger) are callbacks on
// one loop: the connection's handle becoming readable, the writers' turn of
// the session on that loop, and a clock.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Ends the tunnel; its unacknowledged DATA goes back to the session. Later
  // calls do nothing.
  void Kill();
  bool Dead() const;
  // Raised once, when the tunnel dies.
  std::shared_ptr<Event> Done() const { return done_; }
  bool IsStalled() const;

 private:
  friend class Session;
  friend class TestPeer;

  struct Inflight {
    uint64_t end;  // sent_ right after this frame was taken
    Clock::time_point at;  // when it was taken
    Frame f;
  };

  Tunnel(std::shared_ptr<Session> s, ConnPtr conn, const Timing& timing, size_t loopIndex);

  // The next frame for this tunnel to send, if any: own, control, DATA.
  bool nextFrameLocked(Frame& f);
  // Puts DATA taken from the session in flight.
  void tookLocked(const Frame& f, Clock::time_point now);
  // Queues an ACK, PING or PONG in own_. Each carries an absolute or newest
  // value, so one still waiting takes the new number instead of a second
  // frame: a peer that sends and never reads cannot make them pile up.
  void queueOwnLocked(Frame*& slot, uint8_t type, uint64_t num);
  void clearOwnLocked();

  // On the loop's thread.
  void onLoop(std::function<void()> fn);  // runs fn there, at once when already there
  template <class F>
  void guarded(F&& f);  // a callback that fails kills the tunnel
  void attach();        // watches the handle, starts the clock
  void detach();        // lets go of both
  void onReady(uint32_t ready);
  void readTurn();      // takes in what arrived and handles it
  // Gathers frames and hands them on; false when none went. When it took
  // DATA and the session has more, adds the loops of the tunnels that may
  // take it now to `takers`.
  bool writeTurn(uint32_t& takers);
  bool flushOut();      // hands out_ to the connection; false while it is stuck
  void setWant(uint32_t want);
  void armTimer();
  void onTimer();

  // The taking rule over the estimates of the session's tunnels.
  bool mayTakeLocked() const;
  bool mayTakeCtrlLocked() const;
  void handleAckLocked(uint64_t a, Clock::time_point now);
  void handlePongLocked(uint64_t p, uint64_t nowNs);
  void tickLocked(Clock::time_point now, uint64_t nowNs);

  const std::shared_ptr<Session> s_;
  const ConnPtr conn_;
  const Timing timing_;
  const std::shared_ptr<Event> done_;
  const size_t loopIndex_;  // which of the session's loops it is on
  EventLoop& loop_;
  std::atomic<bool> killed_{false};  // dead_, for a look without the lock

  // What the loop's callbacks and posted functions hold of the tunnel; the
  // last to let go of it counts the tunnel out of tunnelTasks(). The tunnel
  // holds it too, from AddTunnel until detach.
  struct LoopHold {
    explicit LoopHold(std::shared_ptr<Tunnel> tunnel);
    ~LoopHold();
    std::shared_ptr<Tunnel> t;
  };

  // The loop thread's alone (but for hold_, which AddTunnel sets first).
  std::shared_ptr<LoopHold> hold_;
  bool attached_ = false, detached_ = false;
  EventLoop::Id watch_ = 0, timer_ = 0;
  uint32_t want_ = 0;
  Deadline timerAt_;
  Clock::time_point nextTick_;
  Deadline readBy_;   // a frame must arrive by then
  Deadline writeBy_;  // what was gathered last must be out by then
  bool stuck_ = false;  // the connection takes nothing more now
  // stuck_, for the other loops' look: a stuck tunnel needs no wake-up for
  // DATA, it gets its turn once its connection takes more.
  std::atomic<bool> blocked_{false};
  int unsent_ = kTunnelUnsent;  // the unsent limit the connection was given
  FrameReader in_;  // what has come of the next frame
  std::vector<Frame> inBatch_, outBatch_;
  Bytes out_;  // gathered frames the connection has not taken yet
  size_t outPos_ = 0;

  // Everything below is guarded by s_->mu_.
  TunnelEstimates est_;
  std::deque<Inflight> fly_;
  uint64_t recv_ = 0;
  uint64_t ack_ = 0;
  std::deque<Frame> own_;
  // The ACK, PING and PONG waiting in own_ (at most one each); a deque keeps
  // its elements in place when others are added at the back or taken from
  // the front.
  Frame* ownAck_ = nullptr;
  Frame* ownPing_ = nullptr;
  Frame* ownPong_ = nullptr;
  bool dead_ = false;
  uint64_t ticks_ = 0;
};

// The one logical connection to the remote server, spanning all its tunnels.
// One mutex guards the session, its streams and its tunnels.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream whose first frame names the target ("host:port").
  Result<std::shared_ptr<Stream>> Open(const std::string& target);
  size_t StreamCount() const;
  // Drops every stream and every waiting frame; the session stays usable.
  void ResetStreams();
  // Closes the session for good and kills its tunnels.
  void Close();
  // Resets the open streams once the session has had no tunnel for `limit`:
  // by then the peer has let them go, and nothing else would ever end the
  // connections relayed over them. True when it reset any.
  bool ResetStreamsWhenAlone(Clock::duration limit, Clock::time_point now = Clock::now());
  // Starts a tunnel over a connection on which the hello has succeeded.
  std::shared_ptr<Tunnel> AddTunnel(ConnPtr conn);

  const SessionId& SID() const { return sid_; }
  // Replaces the tunnel times for tunnels added from now on.
  void setTiming(const Timing& t);
  size_t tunnelCount() const;

 protected:
  Session(const SessionId& sid, EventLoop* loop);

  // The peer role: a DATA frame for an id that is not in the table. Returns
  // the stream made for it, or null to drop the frame. The client drops.
  virtual std::shared_ptr<Stream> unknownStreamLocked(uint32_t id) { return nullptr; }
  // The peer role: the first frame of a stream made by unknownStreamLocked.
  virtual void openedLocked(Stream& st, const Frame& f) {}

  std::shared_ptr<Stream> newStreamLocked(uint32_t id);
  // Resets a stream from our side and tells the peer.
  void resetLocalLocked(Stream& st);
  void queueCtrlLocked(Frame f);
  // The first frame of ctrl_, taken by a tunnel writer.
  Frame popCtrlLocked();

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Calls to make once the tunnel reader has released the lock (handing
  // streams to their handler); guarded by mu_.
  std::vector<std::function<void()>> deferred_;

 private:
  friend class Stream;
  friend class Tunnel;
  friend class ServerSession;
  friend class TestPeer;
  friend std::shared_ptr<Session> NewSession(const SessionId& sid, EventLoop* loop);

  void enqueueLocked(Stream& st, uint8_t flag, SharedBytes data);
  bool popDataLocked(Frame& out);
  bool hasDataLocked() const { return !retx_.empty() || !ready_.empty(); }
  Waiting waitingLocked() const { return {queued_, !retx_.empty()}; }
  void handleDataLocked(Frame&& f);
  void deliverLocked(Stream& st, Frame&& f);
  void handleRstLocked(uint32_t id);
  void handleWindowLocked(uint32_t id, uint64_t num);
  void winLocked(Stream& st);
  void maybeDoneLocked(Stream& st);
  void eraseLocked(Stream& st);
  void dropPendingLocked(Stream& st);
  // Marks a stream that left the table as reset and wakes its callers.
  void resetLocked(Stream& st);
  // Takes a reset stream's DATA out of the send queues.
  void dropOutLocked(Stream& st);
  // Resets a stream for holding too much and frees what it holds.
  void shedLocked(Stream& st);
  void bufAddLocked(Stream& st, size_t n) {
    st.inBuf_ += n;
    inBufTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  void bufSubLocked(Stream& st, size_t n) {
    st.inBuf_ -= n;
    inBufTotal_.fetch_sub(n, std::memory_order_relaxed);
  }
  void clearQueuesLocked();
  // The tunnel table, and the estimates beside it.
  void addTunnelLocked(std::shared_ptr<Tunnel> t);
  void removeTunnelLocked(const Tunnel& t);

  // Wake-ups. The tunnels' writers get a turn on the loop (pumpSoon); a
  // stream's readers and writers wait on the stream's own condition. A lock
  // holder that changes much at once gathers its wake-ups and gives them
  // after unlocking, so the woken do not run straight into the lock it
  // still holds.
  struct Wakes {
    uint32_t pumps = 0;  // a bit per loop whose writers get a turn
    std::vector<std::shared_ptr<Stream>> streams;
  };
  // Something that any tunnel may send: every loop's writers get a turn.
  void wakeSendersLocked() { wakePumpsLocked(kAllPumps); }
  // DATA: the loops of the tunnels that may take it now. The others take
  // none before their own ACKs come, or before a tunnel that takes some
  // leaves the rest behind (pump).
  void wakeTakersLocked() { wakePumpsLocked(takersLocked()); }
  uint32_t takersLocked() const;
  // A control frame: one loop with a tunnel that may take it, the caller's
  // own when it is one of them.
  void wakeCtrlLocked();
  // Something that only this tunnel sends (its ACK, PING, PONG).
  void wakeSenderLocked(const Tunnel& t) { wakePumpsLocked(1u << t.loopIndex_); }
  void wakePumpsLocked(uint32_t pumps) {
    if (wakes_) {
      wakes_->pumps |= pumps;
    } else {
      pumpSoon(pumps);
    }
  }
  void wakeStreamLocked(Stream& st) {
    if (!wakes_) {
      if (st.ready_) st.ready_();
      st.cv_.notify_all();
      return;
    }
    // Once per stream and gathering: nobody can look before the lock is let
    // go, and then sees every change at once.
    if (st.wakeGen_ == gatherGen_) return;
    st.wakeGen_ = gatherGen_;
    if (st.ready_) st.ready_();
    wakes_->streams.push_back(st.shared_from_this());
  }
  // Points wakes_ at a lock holder's gathering until end(), or until it
  // goes out of scope (before the lock is let go), also when the holder
  // fails on the way.
  class Gathering {
   public:
    Gathering(Session& s, Wakes& w) : s_(s) {
      s_.wakes_ = &w;
      s_.gatherGen_++;
    }
    ~Gathering() { end(); }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
    void end() {
      if (active_) s_.wakes_ = nullptr;
      active_ = false;
    }

   private:
    Session& s_;
    bool active_ = true;
  };
  // Without the lock.
  void fireWakes(Wakes& w);
  // Whether the stream may queue another chunk now: an error once it may
  // not at all; `more` false while the window is full.
  Error windowLocked(const Stream& st, bool& more) const;
  // Waits until the stream may queue another chunk; an error once it may not.
  // `left`: the bytes of the caller's chunks still to queue, this one
  // included; a WINDOW wakes it once they all fit.
  Error awaitWindowLocked(Stream& st, std::unique_lock<std::mutex>& lk, Wakes& w, uint64_t left);

  // The writers' turn on each loop that has tunnels of the session (a bit
  // per loop): once per wake-up however many come before it runs. Any
  // thread, with or without the lock.
  static constexpr uint32_t kAllPumps = ~0u;
  void pumpSoon(uint32_t pumps = kAllPumps);
  // On loop i: its tunnels gather and send what they may.
  void pump(size_t i);
  EventLoop& loopAt(size_t i) const;
  // Where a new tunnel goes: the loop with the fewest tunnels of the
  // process, of those the one with the fewest of this session.
  size_t pickLoop() const;

  // All tunnels on this loop, or null: on the multiplexer's loops.
  EventLoop* const fixedLoop_;
  struct Pump {
    std::atomic<bool> posted{false};
    std::atomic<int> tunnels{0};  // the session's tunnels on the loop, until let go
  };
  std::array<Pump, kMaxMuxLoops> pumps_;
  std::atomic<bool> shut_{false};  // closed_, for pumpSoon
  Wakes* wakes_ = nullptr;  // the current holder's, while it gathers; guarded by mu_
  uint64_t gatherGen_ = 1;  // moves with every gathering; guarded by mu_
  const SessionId sid_;
  // Everything below is guarded by mu_.
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint64_t nextID_ = 1;  // wider than an id, so running out shows
  std::deque<Frame> ctrl_;
  size_t ctrlRsts_ = 0;  // RST frames in ctrl_
  std::deque<Frame> retx_;
  std::deque<std::shared_ptr<Stream>> ready_;
  uint64_t queued_ = 0;
  // inBuf_ over every stream still alive, the ones out of the table too:
  // changed under mu_, and by a stream's destructor, which may run anywhere.
  std::atomic<size_t> inBufTotal_{0};
  size_t bufLimit_ = kMaxSessionBuffer;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  // Their estimates, in the same order: what the taking rule compares.
  std::vector<const TunnelEstimates*> estimates_;
  Clock::time_point aloneSince_ = Clock::now();  // the last time tunnels_ became empty
  Timing timing_;
};

// A session whose tunnels run on `loop`, which must outlive it; without one,
// on the multiplexer's loops, each tunnel on the one that has the fewest.
std::shared_ptr<Session> NewSession(const SessionId& sid, EventLoop* loop = nullptr);

// The multiplexer's loops, shared by every session of the process: as many
// as the machine has cores, at most kMaxMuxLoops, each on a thread of its own
// started when it gets its first tunnel and kept for the life of the process.
// Tunnels on loops of their own do their TLS work on cores of their own.
size_t muxLoopCount();
EventLoop& muxLoop(size_t i);
// The multiplexer's loop the caller runs on (a new stream's handler runs on
// its tunnel's); from any other thread, the first one.
EventLoop& thisLoop();

// Tunnels still on a loop (each holds itself and its session). Shutdown
// waits for them, bounded: true when none is left by d.
size_t tunnelTasks();
bool waitTunnelTasks(Deadline d);

}  // namespace vd::mux

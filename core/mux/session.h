#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/session_id.h"
#include "core/base/time.h"
#include "core/loop/event_loop.h"
#include "core/mux/frame.h"
#include "core/mux/loops.h"
#include "core/mux/stream.h"
#include "core/mux/taking_rule.h"
#include "core/mux/tunnel.h"
#include "core/sync/mutex.h"

namespace vd::mux {

// What all streams of a session together may hold from the peer, counted
// the same way. Far above what a peer keeping to the windows of a few dozen
// unread streams can send; beyond it the stream holding the most is reset
// and what it held dropped.
inline constexpr size_t kMaxSessionBuffer = 128u << 20;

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
  // Bounds the DATA all streams together may hold queued for sending (in
  // their queues, not yet taken by a tunnel): a stream's Write or TryWrite
  // beyond it waits for room, and streams get the room that frees in the
  // order they came to wait. 0 (the start): no bound.
  void setSendLimit(uint64_t bytes);
  size_t tunnelCount() const;
  // The smallest smoothed round trip of the tunnels, from their pings; zero
  // while none has one.
  Clock::duration smallestRtt() const;

 protected:
  Session(const SessionId& sid, EventLoop* loop);

  // The peer role: a DATA frame for an id that is not in the table. Returns
  // the stream made for it, or null to drop the frame. The client drops.
  virtual std::shared_ptr<Stream> unknownStreamLocked(uint32_t id) REQUIRES(mu_) { return nullptr; }
  // The peer role: the first frame of a stream made by unknownStreamLocked.
  virtual void openedLocked(Stream& st, const Frame& f) REQUIRES(mu_, st.mu_) {}

  // A stream in the table; `peerOpens`: the peer made it, and its first
  // frame names the target (openedLocked).
  std::shared_ptr<Stream> newStreamLocked(uint32_t id, bool peerOpens = false) REQUIRES(mu_);
  size_t streamCountLocked() const REQUIRES(mu_) { return streams_.size(); }
  // RST frames waiting to be sent.
  size_t queuedRstsLocked() const REQUIRES(mu_) { return ctrlRsts_; }
  // Resets a stream from our side and tells the peer.
  void resetLocalLocked(Stream& st) REQUIRES(mu_, st.mu_);
  void queueCtrlLocked(Frame f) REQUIRES(mu_);
  // A stream or tunnel of this session names its lock in a way of its own
  // (its mu_): holding mu_ holds that one.
  void heldFor(const Stream& st) const REQUIRES(mu_) ASSERT_CAPABILITY(st.mu_) {}
  void heldFor(const Tunnel& t) const REQUIRES(mu_) ASSERT_CAPABILITY(t.mu_) {}
  // The first frame of ctrl_, taken by a tunnel writer.
  Frame popCtrlLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Calls to make once the tunnel reader has released the lock (handing
  // streams to their handler).
  std::vector<std::function<void()>> deferred_ GUARDED_BY(mu_);

 private:
  friend class Stream;
  friend class Tunnel;
  friend class TestPeer;
  friend std::shared_ptr<Session> NewSession(const SessionId& sid, EventLoop* loop);

  void enqueueLocked(Stream& st, uint8_t flag, SharedBytes data) REQUIRES(mu_, st.mu_);
  bool popDataLocked(Frame& out) REQUIRES(mu_);
  bool hasDataLocked() const REQUIRES(mu_) { return !retx_.empty() || !ready_.empty(); }
  Waiting waitingLocked() const REQUIRES(mu_) { return {queued_, !retx_.empty()}; }
  void handleDataLocked(Frame&& f) REQUIRES(mu_);
  void deliverLocked(Stream& st, Frame&& f) REQUIRES(mu_, st.mu_);
  void handleRstLocked(uint32_t id) REQUIRES(mu_);
  void handleWindowLocked(uint32_t id, uint64_t num) REQUIRES(mu_);
  void winLocked(Stream& st) REQUIRES(mu_, st.mu_);
  void maybeDoneLocked(Stream& st) REQUIRES(mu_, st.mu_);
  void eraseLocked(Stream& st) REQUIRES(mu_, st.mu_);
  void dropPendingLocked(Stream& st) REQUIRES(mu_, st.mu_);
  // Marks a stream that left the table as reset and wakes its callers.
  void resetLocked(Stream& st) REQUIRES(mu_, st.mu_);
  // Resets every stream of the table.
  void resetStreamsLocked() REQUIRES(mu_);
  // Takes a reset stream's DATA out of the send queues.
  void dropOutLocked(Stream& st) REQUIRES(mu_, st.mu_);
  // Resets a stream for holding too much and frees what it holds.
  void shedLocked(Stream& st) REQUIRES(mu_, st.mu_);
  // What a stream's sequencer let go of leaves the session's count.
  void bufFreedLocked(size_t n) REQUIRES(mu_) {
    if (n > 0) inBufTotal_.fetch_sub(n, std::memory_order_relaxed);
  }
  // A read of at most n bytes from the stream's delivered data (there is
  // some), and the WINDOW it makes due.
  StreamSequencer::Piece readLocked(Stream& st, size_t n) REQUIRES(mu_, st.mu_);
  void clearQueuesLocked() REQUIRES(mu_);
  // The consumed counts of the streams, announced again for a tunnel that
  // lost some on the way: into the own queue of `on` (a new tunnel sends
  // them first), or without one into ctrl_ for any tunnel.
  void reannounceWindowsLocked(Tunnel* on) REQUIRES(mu_);
  // A dead tunnel's unacknowledged DATA goes out again first, ahead of what
  // waits already; `flight` is left empty.
  void requeueFlightLocked(std::deque<Frame>& flight) REQUIRES(mu_);
  // The tunnel table, and the estimates beside it.
  void addTunnelLocked(std::shared_ptr<Tunnel> t) REQUIRES(mu_);
  void removeTunnelLocked(const Tunnel& t) REQUIRES(mu_);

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
  void wakeSendersLocked() REQUIRES(mu_) { wakePumpsLocked(kAllPumps); }
  // DATA: the loops of the tunnels that may take it now. The others take
  // none before their own ACKs come, or before a tunnel that takes some
  // leaves the rest behind (pump).
  void wakeTakersLocked() REQUIRES(mu_) { wakePumpsLocked(takersLocked()); }
  uint32_t takersLocked() const REQUIRES(mu_);
  // A control frame: one loop with a tunnel that may take it, the caller's
  // own when it is one of them.
  void wakeCtrlLocked() REQUIRES(mu_);
  // Something that only this tunnel sends (its ACK, PING, PONG).
  void wakeSenderLocked(const Tunnel& t) REQUIRES(mu_) { wakePumpsLocked(1u << t.loopIndex_); }
  void wakePumpsLocked(uint32_t pumps) REQUIRES(mu_) {
    if (wakes_) {
      wakes_->pumps |= pumps;
    } else {
      pumpSoon(pumps);
    }
  }
  void wakeStreamLocked(Stream& st) REQUIRES(mu_, st.mu_) {
    if (!wakes_) {
      if (st.ready_) st.ready_();
      st.cv_.notifyAll();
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
    Gathering(Session& s, Wakes& w) REQUIRES(s.mu_) : s_(s) {
      s_.wakes_ = &w;
      s_.gatherGen_++;
    }
    ~Gathering() { end(); }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
    // Under the lock, which the analysis cannot tell from the session's own
    // (s_ is not the caller's name for it); declared after the lock, the
    // gathering goes out of scope before the lock is let go.
    void end() NO_THREAD_SAFETY_ANALYSIS {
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
  // not at all; `more` false while the window is full or the session has no
  // room (then `noRoom` is set and the stream waits in roomWaiters_).
  Error windowLocked(Stream& st, bool& more, bool& noRoom) REQUIRES(mu_, st.mu_);
  // Wakes the streams waiting for room, first come first, as far as the
  // room that is free now goes.
  void roomFreedLocked() REQUIRES(mu_);
  // Waits until the stream may queue another chunk; an error once it may not.
  // `left`: the bytes of the caller's chunks still to queue, this one
  // included; a WINDOW wakes it once they all fit.
  Error awaitWindowLocked(Stream& st, MutexLock& lk, Wakes& w, uint64_t left) REQUIRES(mu_, st.mu_);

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
  std::atomic<bool> shut_{false};           // closed_, for pumpSoon
  Wakes* wakes_ GUARDED_BY(mu_) = nullptr;  // the current holder's, while it gathers
  uint64_t gatherGen_ GUARDED_BY(mu_) = 1;  // moves with every gathering
  const SessionId sid_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;  // wider than an id, so running out shows
  std::deque<Frame> ctrl_ GUARDED_BY(mu_);
  size_t ctrlRsts_ GUARDED_BY(mu_) = 0;  // RST frames in ctrl_
  std::deque<Frame> retx_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Stream>> ready_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t sendLimit_ GUARDED_BY(mu_) = 0;  // 0: none
  // Streams whose writes found no room under sendLimit_, each once.
  std::deque<std::weak_ptr<Stream>> roomWaiters_ GUARDED_BY(mu_);
  // What the sequencers of every stream still alive hold, the ones out of
  // the table too: changed under mu_, and by a stream's destructor, which
  // may run anywhere.
  std::atomic<size_t> inBufTotal_{0};
  size_t bufLimit_ GUARDED_BY(mu_) = kMaxSessionBuffer;
  std::vector<std::shared_ptr<Tunnel>> tunnels_ GUARDED_BY(mu_);
  // Their estimates, in the same order: what the taking rule compares.
  std::vector<const TunnelEstimates*> estimates_ GUARDED_BY(mu_);
  // The last time tunnels_ became empty.
  Clock::time_point aloneSince_ GUARDED_BY(mu_) = Clock::now();
  Timing timing_ GUARDED_BY(mu_);
};

// A session whose tunnels run on `loop`, which must outlive it; without one,
// on the multiplexer's loops, each tunnel on the one that has the fewest.
std::shared_ptr<Session> NewSession(const SessionId& sid, EventLoop* loop = nullptr);

}  // namespace vd::mux

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/loop/event_loop.h"
#include "core/mux/ack_policy.h"
#include "core/mux/frame.h"
#include "core/mux/frame_reader.h"
#include "core/mux/tunnel_estimates.h"
#include "core/net/conn.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"

namespace vd::mux {

class Session;

// The times that rule a tunnel. NewSession uses these values; tests and
// benchmarks may shorten them before adding tunnels.
struct Timing {
  Clock::duration readIdle = std::chrono::seconds(8);     // no frame: tunnel dies
  Clock::duration writeBlock = std::chrono::seconds(30);  // a blocked write: tunnel dies
  Clock::duration tick = std::chrono::milliseconds(200);  // pinger clock
  int pingEvery = 5;                                      // ticks per PING
  Clock::duration stallMin = std::chrono::milliseconds(600);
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
    uint64_t end;          // est_.sent right after this frame was taken
    Clock::time_point at;  // when it was taken
    Frame f;
  };

  Tunnel(std::shared_ptr<Session> s, ConnPtr conn, const Timing& timing, size_t loopIndex);

  // The next frame for this tunnel to send, if any: own, control, DATA.
  bool nextFrameLocked(Frame& f) REQUIRES(mu_);
  // Puts DATA taken from the session in flight.
  void tookLocked(const Frame& f, Clock::time_point now) REQUIRES(mu_);
  // Queues an ACK, PING or PONG in own_. Each carries an absolute or newest
  // value, so one still waiting takes the new number instead of a second
  // frame: a peer that sends and never reads cannot make them pile up.
  void queueOwnLocked(Frame*& slot, uint8_t type, uint64_t num) REQUIRES(mu_);
  void clearOwnLocked() REQUIRES(mu_);

  // On the loop's thread.
  void onLoop(std::function<void()> fn);  // runs fn there, at once when already there
  template <class F>
  void guarded(F&& f);  // a callback that fails kills the tunnel
  void attach();        // watches the handle, starts the clock
  void detach();        // lets go of both
  void onReady(uint32_t ready);
  void readTurn();  // takes in what arrived and hands it to handleFrames
  // Applies the frames the reader took in, in order, in turns of the
  // session's lock; a frame that hands a stream to its handler ends a turn,
  // and the handler runs before the frames after it. `drained`: nothing
  // more is held on the way after the last. False once the tunnel is dead.
  bool handleFrames(std::vector<Frame>& batch, Clock::time_point now, bool drained);
  // One frame of any type, and the ACK it makes due. `drained`: none
  // follows it.
  void handleFrameLocked(Frame& f, Clock::time_point now, bool drained) REQUIRES(mu_);
  // Gathers frames and hands them on; false when none went. When it took
  // DATA and the session has more, adds the loops of the tunnels that may
  // take it now to `takers`.
  bool writeTurn(uint32_t& takers);
  // writeTurn for the session's pump; one that fails kills the tunnel.
  bool pumpTurn(uint32_t& takers);
  bool flushOut();  // hands out_ to the connection; false while it is stuck
  void setWant(uint32_t want);
  void armTimer();
  void onTimer();

  // The taking rule over the estimates of the session's tunnels.
  bool mayTakeLocked() const REQUIRES(mu_);
  bool mayTakeCtrlLocked() const REQUIRES(mu_);

  void handleAckLocked(uint64_t a, Clock::time_point now) REQUIRES(mu_);
  void tickLocked(Clock::time_point now, uint64_t nowNs) REQUIRES(mu_);

  const std::shared_ptr<Session> s_;
  // The session's lock (s_->mu_), under another name: the session is not
  // known here. Who holds one holds the other; the methods that reach into
  // the session say so (s_->mu_.assertHeld()).
  Mutex& mu_;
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
  Deadline readBy_;     // a frame must arrive by then
  Deadline writeBy_;    // what was gathered last must be out by then
  bool stuck_ = false;  // the connection takes nothing more now
  // stuck_, for the other loops' look: a stuck tunnel needs no wake-up for
  // DATA, it gets its turn once its connection takes more.
  std::atomic<bool> blocked_{false};
  int unsent_ = kTunnelUnsent;  // the unsent limit the connection was given
  FrameReader in_;              // what has come of the next frame
  std::vector<Frame> inBatch_, outBatch_;
  Bytes out_;  // gathered frames the connection has not taken yet
  size_t outPos_ = 0;

  TunnelEstimates est_ GUARDED_BY(mu_);
  std::deque<Inflight> fly_ GUARDED_BY(mu_);
  AckPolicy ack_ GUARDED_BY(mu_);  // of the DATA received
  std::deque<Frame> own_ GUARDED_BY(mu_);
  // The ACK, PING and PONG waiting in own_ (at most one each); a deque keeps
  // its elements in place when others are added at the back or taken from
  // the front.
  Frame* ownAck_ GUARDED_BY(mu_) = nullptr;
  Frame* ownPing_ GUARDED_BY(mu_) = nullptr;
  Frame* ownPong_ GUARDED_BY(mu_) = nullptr;
  bool dead_ GUARDED_BY(mu_) = false;
  uint64_t ticks_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::mux

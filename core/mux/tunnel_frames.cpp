// What a tunnel does with the frames its reader took in: each type applied
// to the session or the tunnel, the ACKs they make due, and the hand-over
// of new streams to their handler. No I/O: readTurn reads, this applies.
#include "core/mux/session.h"
#include "core/mux/tunnel.h"

namespace vd::mux {

void Tunnel::handleFrameLocked(Frame& f, Clock::time_point now, bool drained) {
  Session& s = *s_;
  s.mu_.assertHeld();
  switch (f.Type) {
    case kData:
      ack_.onData(f.wireLen());
      s.handleDataLocked(std::move(f));
      break;
    case kRst: s.handleRstLocked(f.Stream); break;
    case kWindow: s.handleWindowLocked(f.Stream, f.Num); break;
    case kAck: handleAckLocked(f.Num, now); break;
    case kPing: queueOwnLocked(ownPong_, kPong, f.Num); break;
    case kPong: est_.onPong(f.Num, nanosSinceStart()); break;
  }
  if (auto count = ack_.due(drained)) queueOwnLocked(ownAck_, kAck, *count);
}

bool Tunnel::handleFrames(std::vector<Frame>& batch, Clock::time_point now, bool drained) {
  Session& s = *s_;
  std::vector<std::function<void()>> deferred;
  for (size_t next = 0; next < batch.size();) {
    Session::Wakes wakes;
    {
      MutexLock lk(s.mu_);
      mu_.assertHeld();
      if (dead_) return false;
      est_.heard = now;
      Session::Gathering gather(s, wakes);
      // A frame that hands a stream to its handler ends the turn: the
      // handler runs before the frames after it are taken, as one by one.
      do {
        // Only after the last frame can nothing more be buffered.
        handleFrameLocked(batch[next], now, drained && next + 1 == batch.size());
        next++;
      } while (next < batch.size() && s.deferred_.empty());
      if (!s.deferred_.empty()) deferred.swap(s.deferred_);
    }
    // What the batch made for the loop to send (an ACK, a PONG, DATA that
    // an ACK let through) goes out before the streams' threads are woken:
    // the peer waits for the ACK to send more, and each wake-up of a
    // sleeping thread costs the loop more than writing the frames. The
    // other loops' writers are posted as usual.
    const uint32_t mine = 1u << loopIndex_;
    if (wakes.pumps & mine) {
      wakes.pumps &= ~mine;
      s.pump(loopIndex_);
    }
    s.fireWakes(wakes);
    for (auto& fn : deferred) fn();
    deferred.clear();
  }
  return true;
}

}  // namespace vd::mux

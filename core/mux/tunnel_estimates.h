#pragma once

#include <cstdint>
#include <optional>

#include "core/base/time.h"

namespace vd::mux {

// Unsent bytes the system may hold for a tunnel's socket (setUnsentLimit),
// as long as the tunnel has no rate yet. A PING waits behind everything
// queued there, so without a limit the round-trip time grows with the queue,
// the window (2 x rate x srtt) with the round-trip time, and the queue with
// the window: tunnels end up holding seconds of data, and one stream spread
// over them runs into its window. Enough to keep a fast link busy between
// two turns of the writer.
inline constexpr int kTunnelUnsent = 128 * 1024;

// The unsent limit once the tunnel has a rate: what it sends in 25 ms,
// between 16 KiB and kTunnelUnsent. 128 KiB would be a second of data on a
// 1 Mbit/s link, a second that every PING and every frame waits.
int unsentLimit(double rate);

// The send window of a tunnel from its estimates. Its floor follows the
// tunnel's own rate (a quarter second of it, at most 128 KiB), so that a
// slow link does not hold a second of data only because of the floor.
uint64_t sendWindow(double rate, int64_t srttNs, bool stalled);

// What one tunnel knows of its path: the DATA it has in flight, the round
// trip, the rates, whether it is stalled, when the peer was last heard. The
// tunnel's events change it (DATA taken, an ACK, a PONG, a clock tick); the
// taking rule (taking_rule.h) compares the estimates of a session's tunnels.
// A plain value without I/O or locks: the tunnel keeps it under the
// session's lock.
struct TunnelEstimates {
  // DATA taken and acknowledged, in bytes on the wire.
  uint64_t sent = 0;
  uint64_t acked = 0;

  // Round trips in nanoseconds, 0 while unmeasured.
  int64_t srtt = 0;  // from the PONGs, smoothed
  // The round trip that the taking rule goes by with a backlog (ruleRtt):
  // smoothed as srtt, but without the PINGs sent from the tunnel's last
  // progress before a stall until the stall ended. Those waited out the
  // silence behind the stuck connection and measure it, not the path: srtt
  // may stay seconds high after a cut, which would keep a link that is back
  // from taking DATA. Under light load the rule compares srtt.
  int64_t pathRtt = 0;
  // From the ACKs of DATA, smoothed as srtt, while no PONG has come yet.
  int64_t ackRtt = 0;
  uint64_t silentFrom = UINT64_MAX;  // ns since the start; none yet
  uint64_t silentTo = 0;

  // Rates in bytes per second, 0 while unmeasured.
  double rate = 0;  // acknowledged bytes per second
  // The rate that the taking rule goes by: smoothed as rate, but measured
  // only while the tunnel has DATA in flight, from the moment it takes DATA
  // with nothing in flight. A sample that spans a pause measures the pause:
  // a tunnel that carried nothing for a while would look as slow as it was
  // idle, be given nothing, and never measure itself again.
  double pathRate = 0;
  bool pathBase = false;  // a span in flight runs from pathBaseT, pathBaseV
  Clock::time_point pathBaseT;
  uint64_t pathBaseV = 0;
  Clock::duration pathBusy{};  // spans in flight not yet in a sample
  uint64_t pathBusyV = 0;      // bytes acknowledged in them
  bool haveLastAck = false;
  Clock::time_point lastAckT;
  uint64_t lastAckV = 0;

  Clock::time_point progress;  // the last ACK, or a tick with nothing in flight
  Clock::time_point heard;     // when the reader last took in frames
  bool stalled = false;

  // DATA of `wireLen` bytes taken at `now`.
  void onTake(uint64_t wireLen, Clock::time_point now);
  // Whether an ACK count moves the acknowledged count: above it, not above
  // what was sent.
  bool acceptsAck(uint64_t a) const { return acked < a && a <= sent; }
  // An accepted ACK at `now`; `newestTaken`: when the newest frame it
  // acknowledges was taken, if it acknowledges a whole one.
  void onAck(uint64_t a, Clock::time_point now, std::optional<Clock::time_point> newestTaken);
  // A PONG for the PING sent at p, arriving at nowNs (both ns since the
  // start).
  void onPong(uint64_t p, uint64_t nowNs);
  // A clock tick at `now`, with or without DATA in flight: true when the
  // tunnel stalls now (no progress for stallMin or three round trips,
  // whichever is longer).
  bool onTick(Clock::time_point now, bool inFlight, Clock::duration stallMin);

  uint64_t window() const { return sendWindow(rate, srtt, stalled); }
  bool hasRoom() const { return sent - acked < window(); }
  // The round trip the taking rule goes by with a backlog (pathRtt, srtt or
  // ackRtt), in arrival(); 0 while there is none.
  int64_t ruleRtt() const;
  // Seconds until `extra` bytes taken now would reach the peer; below 0
  // while the tunnel has no rate or no round-trip time yet.
  double arrival(uint64_t extra) const;
};

}  // namespace vd::mux

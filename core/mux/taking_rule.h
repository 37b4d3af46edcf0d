#pragma once

#include <cstdint>
#include <span>

#include "core/mux/tunnel_estimates.h"

namespace vd::mux {

// Queued bytes up to which only the lowest-RTT tunnels take DATA.
inline constexpr uint64_t kLightLoad = 32768;

// What waits in a session for its tunnels to send.
struct Waiting {
  uint64_t queued = 0;  // DATA queued by the streams, bytes on the wire
  bool resend = false;  // frames wait to be sent again
  // More than the lowest-RTT tunnels are to carry.
  bool backlog() const { return resend || queued > kLightLoad; }
};

// The taking rule: which of a session's tunnels send what waits. `mine` is
// the asking tunnel's estimates; `tunnels` those of the session's live
// tunnels, mine among them or not.

// Whether the tunnel may take DATA now. It needs room in its window; under
// light load DATA goes to the tunnels with the lowest round trip, with a
// backlog to those over which it arrives in time (taking_rule.cpp).
bool mayTakeData(const TunnelEstimates& mine, std::span<const TunnelEstimates* const> tunnels,
                 const Waiting& w);

// Whether the tunnel may take a control frame (WINDOW, RST) now.
bool mayTakeControl(const TunnelEstimates& mine, std::span<const TunnelEstimates* const> tunnels);

}  // namespace vd::mux

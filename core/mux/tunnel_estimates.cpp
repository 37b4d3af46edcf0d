#include "core/mux/tunnel_estimates.h"

#include <algorithm>

#include "core/mux/frame.h"

namespace vd::mux {

namespace {

constexpr auto kRateMinGap = std::chrono::milliseconds(50);
constexpr int64_t kMaxRtt = 60'000'000'000;  // ns

}  // namespace

uint64_t sendWindow(double rate, int64_t srttNs, bool stalled) {
  constexpr uint64_t kMin = 131072, kMax = 16777216;
  if (stalled) return 16384;
  if (!(rate > 0) || srttNs <= 0) return 524288;
  // Clamped as a double first: the product can exceed every integer type.
  double bdp = 2.0 * rate * static_cast<double>(srttNs) / 1e9;
  if (!(bdp < static_cast<double>(kMax))) return kMax;
  uint64_t w = static_cast<uint64_t>(bdp) + 65536;
  const uint64_t floor =
      rate * 0.25 < static_cast<double>(kMin) ? static_cast<uint64_t>(rate * 0.25) : kMin;
  return std::clamp(w, floor, kMax);
}

int unsentLimit(double rate) {
  constexpr double kMinUnsent = 16 * 1024;
  if (!(rate > 0)) return kTunnelUnsent;
  return static_cast<int>(std::clamp(rate * 0.025, kMinUnsent, double(kTunnelUnsent)));
}

void TunnelEstimates::onTake(uint64_t wireLen, Clock::time_point now) {
  if (sent == acked) {
    pathBase = true;
    pathBaseT = now;
    pathBaseV = acked;
  }
  sent += wireLen;
}

void TunnelEstimates::onAck(uint64_t a, Clock::time_point now,
                            std::optional<Clock::time_point> newestTaken) {
  if (!acceptsAck(a)) return;
  if (!haveLastAck) {
    haveLastAck = true;
    lastAckT = now;
    lastAckV = a;
  } else if (now - lastAckT > kRateMinGap) {
    double secs = std::chrono::duration<double>(now - lastAckT).count();
    double sample = static_cast<double>(a - lastAckV) / secs;
    rate = rate == 0 ? sample : 0.75 * rate + 0.25 * sample;
    lastAckT = now;
    lastAckV = a;
  }
  if (pathBase) {
    // The spans with DATA in flight add up to a sample: a fast tunnel may
    // be drained by every other ACK, long before one span alone would be
    // long enough, and would never measure itself.
    pathBusy += now - pathBaseT;
    pathBusyV += a - pathBaseV;
    pathBaseT = now;
    pathBaseV = a;
    if (pathBusy > kRateMinGap) {
      const double sample =
          static_cast<double>(pathBusyV) / std::chrono::duration<double>(pathBusy).count();
      pathRate = pathRate == 0 ? sample : 0.75 * pathRate + 0.25 * sample;
      pathBusy = Clock::duration::zero();
      pathBusyV = 0;
    }
  }
  if (a == sent) pathBase = false;  // idle from here on, until it takes DATA again
  acked = a;
  // The first PING goes out a second after the start: until its PONG, the
  // round trips of the DATA's own ACKs stand in for the one the taking rule
  // goes by with a backlog, so that a fresh tunnel measures itself with the
  // DATA it takes. Not across a stall, which they would measure instead.
  if (newestTaken && srtt == 0 && !stalled && now > *newestTaken) {
    const int64_t r =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *newestTaken).count();
    if (r < kMaxRtt) ackRtt = ackRtt == 0 ? r : (r + 7 * ackRtt) / 8;
  }
  progress = now;
  if (stalled) silentTo = nanosSinceStart(now);
  stalled = false;
}

void TunnelEstimates::onPong(uint64_t p, uint64_t nowNs) {
  if (p >= nowNs) return;
  uint64_t r64 = nowNs - p;
  if (r64 >= static_cast<uint64_t>(kMaxRtt)) return;
  const auto r = static_cast<int64_t>(r64);
  srtt = srtt == 0 ? r : (r + 7 * srtt) / 8;
  if (p >= silentFrom && (stalled || p <= silentTo)) return;
  pathRtt = pathRtt == 0 ? r : (r + 7 * pathRtt) / 8;
}

bool TunnelEstimates::onTick(Clock::time_point now, bool inFlight, Clock::duration stallMin) {
  if (!inFlight) {
    progress = now;
    return false;
  }
  const Clock::duration limit = std::max<Clock::duration>(
      stallMin, std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(3 * srtt)));
  if (now - progress <= limit || stalled) return false;
  stalled = true;
  silentFrom = nanosSinceStart(progress);
  return true;
}

int64_t TunnelEstimates::ruleRtt() const {
  if (pathRtt > 0) return pathRtt;
  return srtt > 0 ? srtt : ackRtt;
}

double TunnelEstimates::arrival(uint64_t extra) const {
  const int64_t path = ruleRtt();
  if (!(pathRate > 0) || path <= 0) return -1;
  // What the tunnel holds drains at its rate, and no ACK comes back sooner
  // than a round trip; the data itself is there half a round trip earlier.
  const double rtt = static_cast<double>(path) / 1e9;
  return std::max(rtt, static_cast<double>(sent - acked) / pathRate) +
         static_cast<double>(extra) / pathRate - rtt / 2;
}

}  // namespace vd::mux

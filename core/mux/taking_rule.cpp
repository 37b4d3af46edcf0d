#include "core/mux/taking_rule.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/mux/frame.h"

namespace vd::mux {

namespace {

constexpr int64_t kUnmeasuredRtt = 1'000'000'000;

// A tunnel as the others see it: from `start` seconds from now it delivers
// at `rate` bytes per second.
struct Delivery {
  double start, rate;
};

// When the tunnels together would have delivered `bytes`.
double deliveredBy(Delivery* ds, size_t n, double bytes) {
  std::sort(ds, ds + n, [](const Delivery& a, const Delivery& b) { return a.start < b.start; });
  double t = ds[0].start, rate = 0;
  for (size_t i = 0; i < n; i++) {
    rate += ds[i].rate;
    const double next = i + 1 < n ? ds[i + 1].start : HUGE_VAL;
    if (rate * (next - t) >= bytes) return t + bytes / rate;
    bytes -= rate * (next - t);
    t = next;
  }
  return t;
}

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
bool backlogTake(const TunnelEstimates& mine, std::span<const TunnelEstimates* const> tunnels,
                 const Waiting& w) {
  constexpr uint64_t kFrame = kHeaderLen + kMaxChunk;
  // As much as the smallest window of a measured tunnel.
  constexpr uint64_t kProbe = 131072;
  // More tunnels than this in one session do not happen on a PC; beyond
  // it the rest count as not there, so this one takes sooner, not later.
  constexpr size_t kMaxDeliveries = 16;
  Delivery ds[kMaxDeliveries];
  size_t n = 0;
  const double arrives = mine.arrival(kFrame);
  bool others = false;  // another live tunnel that is not stalled
  bool sooner = false;  // one of them delivers the frame sooner
  for (const TunnelEstimates* t : tunnels) {
    if (t == &mine || t->stalled) continue;
    others = true;
    const double a = t->arrival(kFrame);
    if (a < 0 || n == kMaxDeliveries) continue;
    if (arrives < 0 || a < arrives) sooner = true;
    ds[n++] = {t->arrival(0), t->pathRate};
  }
  if (!others) return true;
  // A stalled tunnel's frames wait for its link to answer again.
  if (mine.stalled) return false;
  if (arrives < 0) {
    if (w.resend) return !sooner;
    return mine.sent - mine.acked < kProbe;
  }
  if (!sooner) return true;
  if (w.resend) return false;
  const double resend = static_cast<double>(mine.ruleRtt()) / 1e9;
  return arrives + resend <= deliveredBy(ds, n, static_cast<double>(w.queued));
}

}  // namespace

bool mayTakeData(const TunnelEstimates& mine, std::span<const TunnelEstimates* const> tunnels,
                 const Waiting& w) {
  if (!mine.hasRoom()) return false;
  if (w.resend && mine.stalled) {
    // Frames waiting to be sent again are often this tunnel's own copies:
    // they go over a tunnel that is not stalled while there is one.
    for (const TunnelEstimates* t : tunnels) {
      if (t != &mine && !t->stalled) return false;
    }
  }
  if (w.backlog()) return backlogTake(mine, tunnels, w);
  auto eff = [](int64_t srtt) { return srtt > 0 ? srtt : kUnmeasuredRtt; };
  const int64_t own = eff(mine.srtt);
  for (const TunnelEstimates* t : tunnels) {
    if (t == &mine || t->stalled || !t->hasRoom()) continue;
    if (eff(t->srtt) < own) return false;
  }
  return true;
}

// Control frames (WINDOW, RST) go over a tunnel on which the peer is heard.
// One whose link went silent would hold them until it answers again, and a
// WINDOW held there can keep the peer waiting for the whole silence, longer
// than any stall rule: after a short while without a frame, while another
// tunnel hears the peer, it takes none. A stalled tunnel takes none while
// another is not stalled.
bool mayTakeControl(const TunnelEstimates& mine, std::span<const TunnelEstimates* const> tunnels) {
  constexpr auto kHeardSlack = std::chrono::milliseconds(100);
  for (const TunnelEstimates* t : tunnels) {
    if (t == &mine || t->stalled) continue;
    if (mine.stalled || t->heard - mine.heard > kHeardSlack) return false;
  }
  return true;
}

}  // namespace vd::mux

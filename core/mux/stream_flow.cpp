#include "core/mux/stream_flow.h"

#include <algorithm>

namespace vd::mux {

bool StreamFlow::onWindow(uint64_t num) {
  num = std::min(num, sent);
  if (num <= peerWin) return false;
  peerWin = num;
  return true;
}

void StreamFlow::waitFor(uint64_t left) {
  // sent is more than the window ahead of peerWin here.
  const uint64_t at = sent + std::max<uint64_t>(left, kMaxChunk) - kMaxChunk - kStreamWindow;
  wakeAt = waiters > 0 ? std::min(wakeAt, at) : at;
  waiters++;
}

}  // namespace vd::mux

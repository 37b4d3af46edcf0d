#pragma once

#include <cstdint>
#include <optional>

namespace vd::mux {

// An ACK goes out at the latest once this much DATA is unacknowledged.
inline constexpr uint64_t kAckEvery = 32767;

// When a tunnel acknowledges the DATA it received (bytes on the wire): once
// more than kAckEvery is unacknowledged, and when nothing more is held
// anywhere on the way, so that the peer's flight is known to be empty. A
// plain value: the tunnel keeps it under the session's lock.
class AckPolicy {
 public:
  void onData(uint64_t wireLen) { recv_ += wireLen; }
  // After a frame is handled: the count to acknowledge now, if any.
  // `drained`: no frame follows it, in this batch or anywhere before us.
  std::optional<uint64_t> due(bool drained) {
    if (recv_ - ack_ > kAckEvery || (drained && ack_ < recv_)) {
      ack_ = recv_;
      return recv_;
    }
    return std::nullopt;
  }
  uint64_t received() const { return recv_; }

 private:
  uint64_t recv_ = 0;
  uint64_t ack_ = 0;
};

}  // namespace vd::mux

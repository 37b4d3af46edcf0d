#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/time.h"

namespace vd::server {

// Why a connection ended before it carried a tunnel.
enum class StartFailure {
  kOverCap,   // closed for a newer one (StartGate)
  kTimedOut,  // no hello within the start limit
  kTls,       // the handshake failed or the peer left during it
  kHello,     // not a hello, or the peer left during it
  kUnknownKey,
  kSessionsFull,  // the key has as many sessions as it may
  kCount
};

// Counts failed starts and makes one summary line of them at most once a
// period, instead of a line a connection: a flood must not fill the journal.
// The first failure after a quiet period is told at once. Plain values, no
// I/O: the caller writes the line.
class FailedStarts {
 public:
  explicit FailedStarts(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  // One failure; `example` ("peer: what"), kept for the line when it is the
  // first of its period.
  void count(StartFailure why, const std::string& example);
  // The line to write at now, if one is due: what was counted since the last.
  std::optional<std::string> due(Clock::time_point now);
  uint64_t total(StartFailure why) const { return all_[static_cast<size_t>(why)]; }

 private:
  const Clock::duration period_;
  std::array<uint64_t, static_cast<size_t>(StartFailure::kCount)> counts_{}, all_{};
  std::string example_;
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace vd::server

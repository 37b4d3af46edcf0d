/*
 * Builds the rate-limited summary of failed connection starts. count adds to this period's
 * counters and to lifetime totals, and due turns the period's counters into one line and clears
 * them.
 */
#include "server/failed_starts.h"

namespace vd::server {

namespace {

// Indexed by StartFailure, so the order must follow the enum; the static_assert checks only the
// count.
const char* const kWhat[] = {"closed over the cap", "timed out",
                             "TLS failed",          "no hello",
                             "unknown key",         "refused, sessions of the key full"};
static_assert(std::size(kWhat) == static_cast<size_t>(StartFailure::kCount));

}  // namespace

void FailedStarts::count(StartFailure why, const std::string& example) {
  uint64_t held = 0;
  for (uint64_t c : counts_) held += c;
  // Nothing held since the last line, so this failure is the first of its period.
  if (held == 0) example_ = example;
  counts_[static_cast<size_t>(why)]++;
  all_[static_cast<size_t>(why)]++;
}

std::optional<std::string> FailedStarts::due(Clock::time_point now) {
  uint64_t held = 0;
  for (uint64_t c : counts_) held += c;
  // A first line, with lastLine_ still unset, is due at once.
  if (held == 0 || (lastLine_ && now - *lastLine_ < period_)) return std::nullopt;
  std::string line = "failed starts";
  if (lastLine_)
    line += " in the last " + std::to_string((now - *lastLine_) / std::chrono::seconds(1)) + " s";
  line += ":";
  const char* sep = " ";
  for (size_t i = 0; i < counts_.size(); i++) {
    if (counts_[i] == 0) continue;
    line += sep + std::to_string(counts_[i]) + " " + kWhat[i];
    sep = ", ";
  }
  line += " (first: " + example_ + ")";
  counts_.fill(0);
  example_.clear();
  lastLine_ = now;
  return line;
}

}  // namespace vd::server

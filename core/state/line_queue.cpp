/*
 * Bounds the bytes of queued lines plus popped but unreleased lines by limit_, since pop() leaves
 * bytes_ alone and only release() lowers it. Lines with a kind that do not fit wait in kept_.
 * queueKept() moves them into the queue at each push and release.
 */
#include "core/state/line_queue.h"

#include <algorithm>

namespace vd {

LineQueue::Pushed LineQueue::push(std::string line, std::string_view kind) {
  // What was kept aside came before this line.
  queueKept();
  auto older =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.kind == kind; });
  if (bytes_ + line.size() <= limit_) {
    // The newer line of this kind now precedes the kept one, so the kept one is erased to keep it
    // from arriving afterwards.
    if (!kind.empty() && older != kept_.end()) kept_.erase(older);
    bytes_ += line.size();
    queue_.push_back(std::move(line));
    return Pushed::kQueued;
  }
  // One that could never fit is not kept: it would wait for ever.
  if (kind.empty() || line.size() > limit_) return Pushed::kDropped;
  if (older != kept_.end()) kept_.erase(older);
  kept_.push_back({std::string(kind), std::move(line)});
  return Pushed::kKept;
}

std::optional<std::string> LineQueue::pop() {
  if (queue_.empty()) return std::nullopt;
  std::string line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

void LineQueue::release(size_t bytes) {
  // Clamped, so releasing more than is counted leaves bytes_ at zero instead of wrapping.
  bytes_ -= std::min(bytes, bytes_);
  queueKept();
}

void LineQueue::clear() {
  queue_.clear();
  kept_.clear();
  bytes_ = 0;
}

void LineQueue::queueKept() {
  // Stops at the first kept line that does not fit, keeping arrival order. With limit 6, bytes 4
  // and kept "t1","s3": t1 brings bytes to 6, and s3 waits.
  while (!kept_.empty() && bytes_ + kept_.front().line.size() <= limit_) {
    bytes_ += kept_.front().line.size();
    queue_.push_back(std::move(kept_.front().line));
    kept_.erase(kept_.begin());
  }
}

}  // namespace vd

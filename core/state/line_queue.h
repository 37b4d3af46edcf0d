#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// Lines waiting for a reader that may fall behind, at most a number of bytes.
// A line that does not fit is dropped, unless it has a kind: a line whose
// newest copy says everything an older one did (a snapshot). Of each kind
// the newest line that did not fit is kept aside and queued, behind what
// waits, as soon as there is room; a newer line of its kind that is queued
// makes it needless. The order of the other lines is the order they came
// in. Not locked: its owner guards it.
class LineQueue {
 public:
  enum class Pushed { kQueued, kKept, kDropped };

  explicit LineQueue(size_t limit) : limit_(limit) {}

  // kind empty: a line of its own, dropped when it does not fit.
  Pushed push(std::string line, std::string_view kind = {});
  // The oldest queued line, taken out; its bytes count until release().
  std::optional<std::string> pop();
  // A line that pop() gave is written (or given up): its room is free.
  void release(size_t bytes);
  // Everything queued and kept aside is dropped.
  void clear();
  // Nothing queued and nothing kept aside; lines taken by pop() may still
  // be on their way.
  bool empty() const { return queue_.empty() && kept_.empty(); }
  bool hasNext() const { return !queue_.empty(); }

 private:
  struct Kept {
    std::string kind, line;
  };
  // Queues the lines kept aside that fit now, oldest first.
  void queueKept();

  size_t limit_;
  size_t bytes_ = 0;  // queued and taken, not yet released
  std::deque<std::string> queue_;
  std::vector<Kept> kept_;  // at most one a kind, in the order they came
};

}  // namespace vd

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "core/base/bytes.h"
#include "core/mux/frame.h"

namespace vd::mux {

// What one stream may hold from the peer (delivered and out of order), each
// buffered frame counted as its data plus kBufferEntryCost. A peer that keeps
// to our WINDOW announcements stays far below it; beyond it the stream is
// reset locally and an RST tells the peer.
inline constexpr size_t kMaxStreamBuffer = 16u << 20;
inline constexpr size_t kBufferEntryCost = 64;

// The receiving side of one stream: which DATA frame comes next, the frames
// that came ahead of a missing one, the delivered bytes not read yet, and
// what all of it costs in memory. A plain value without I/O or locks: the
// stream keeps it under the session's lock, and the session adds the cost
// changes it reports to its own count.
class StreamSequencer {
 public:
  // What a frame costs while it is held.
  static size_t costOf(const Frame& f) { return f.dataLen() + kBufferEntryCost; }

  // The sequence number of the next frame in order.
  uint32_t next() const { return next_; }
  // Whether frame number n has neither been delivered nor is held.
  bool isNew(uint32_t n) const { return n == next_ || (n > next_ && !held_.count(n)); }
  // Whether taking in f keeps the stream within kMaxStreamBuffer.
  bool fits(const Frame& f) const { return cost_ + costOf(f) <= kMaxStreamBuffer; }
  // Takes a new frame in (isNew) and counts its cost. True when it is the
  // next in order: it stays in f for the caller to deliver. False when it
  // waits for the frames before it.
  bool arrive(Frame& f);
  // A held frame that is in order now, moved into f; false when the next
  // one has not arrived.
  bool popInOrder(Frame& f);
  // A frame in order: its data waits for the reader; anything else (an
  // OPEN, a FIN, a frame without data) is let go of. Returns the cost freed.
  size_t deliver(Frame&& f);
  // Lets go of a frame in order that the caller keeps (the stream's OPEN).
  size_t consume(const Frame& f);

  // Delivered bytes wait to be read.
  bool readable() const { return !readq_.empty(); }
  // Delivered bytes not read yet.
  size_t readableBytes() const;
  // At most n bytes from the front of the delivered data, as a piece of a
  // received buffer (which never changes, so it is copied after the lock).
  struct Piece {
    SharedBytes chunk;
    size_t off = 0;
    size_t len = 0;
    size_t freed = 0;  // the cost let go of
  };
  Piece take(size_t n);
  // Let go of the frames held out of order; returns the cost freed.
  size_t dropHeld();
  // Let go of the delivered bytes not read; returns the cost freed.
  size_t dropReadable();

  // The cost of all it holds.
  size_t cost() const { return cost_; }
  bool empty() const { return readq_.empty() && held_.empty(); }

 private:
  uint32_t next_ = 0;
  std::map<uint32_t, Frame> held_;
  std::deque<SharedBytes> readq_;
  size_t readOff_ = 0;  // bytes of readq_.front() already read
  size_t cost_ = 0;
};

}  // namespace vd::mux

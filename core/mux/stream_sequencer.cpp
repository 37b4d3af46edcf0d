/*
 * Puts one stream's incoming frames in order and accounts for their memory. arrive adds a frame's
 * cost and either advances the next number or holds the frame. The caller delivers the in-order
 * frame, then calls popInOrder for held ones that have become next. take, consume and the drop
 * calls lower the cost by what they release.
 */
#include "core/mux/stream_sequencer.h"

#include <algorithm>

namespace vd::mux {

bool StreamSequencer::arrive(Frame& f) {
  cost_ += costOf(f);
  const uint32_t n = static_cast<uint32_t>(f.Num);
  if (n == next_) {
    next_++;
    return true;
  }
  // Frames are not checked here for being old or doubled; the caller filters them with isNew
  // first.
  held_.emplace(n, std::move(f));
  return false;
}

bool StreamSequencer::popInOrder(Frame& f) {
  if (held_.empty()) return false;
  auto it = held_.find(next_);
  if (it == held_.end()) return false;
  f = std::move(it->second);
  held_.erase(it);
  next_++;
  return true;
}

size_t StreamSequencer::deliver(Frame&& f) {
  // Only data frames with bytes keep their cost, until they are read; everything else is released
  // now.
  if (f.Flag == kFlagData && f.dataLen() > 0) {
    readq_.push_back(std::move(f.Data));
    return 0;
  }
  return consume(f);
}

size_t StreamSequencer::consume(const Frame& f) {
  const size_t c = costOf(f);
  cost_ -= c;
  return c;
}

size_t StreamSequencer::readableBytes() const {
  size_t n = 0;
  for (const auto& c : readq_) n += c->size();
  return n - readOff_;
}

StreamSequencer::Piece StreamSequencer::take(size_t n) {
  Piece p;
  p.chunk = readq_.front();
  p.off = readOff_;
  p.len = std::min(n, p.chunk->size() - p.off);
  p.freed = p.len;
  // Example: from a 300-byte buffer, take(100) frees 100; take(1000) then returns the last 200 and
  // frees 200 + kBufferEntryCost as the buffer leaves the queue.
  if (p.off + p.len == p.chunk->size()) {
    readq_.pop_front();
    readOff_ = 0;
    p.freed += kBufferEntryCost;
  } else {
    readOff_ += p.len;
  }
  cost_ -= p.freed;
  return p;
}

size_t StreamSequencer::dropHeld() {
  size_t freed = 0;
  for (const auto& [n, f] : held_) freed += costOf(f);
  held_.clear();
  cost_ -= freed;
  return freed;
}

size_t StreamSequencer::dropReadable() {
  size_t freed = 0;
  for (const auto& c : readq_) freed += c->size() + kBufferEntryCost;
  // Bytes of the front buffer already taken had their cost freed by take.
  freed -= readOff_;
  readq_.clear();
  readOff_ = 0;
  cost_ -= freed;
  return freed;
}

}  // namespace vd::mux

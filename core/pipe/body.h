#pragma once

#include <cstddef>
#include <cstdint>

namespace vd {

// How an HTTP/1.x request's body is framed, and where a chunked one ends: what
// a pipe carrying a forwarded request needs to know of it.

enum class BodyKind { kNone, kLength, kChunked };

// Follows a chunked body through the bytes that carry it (size lines with
// extensions, data, trailers) to find where the message ends.
class ChunkedExtent {
 public:
  // Takes the next bytes of the body. Returns how many of them belong to it:
  // fewer than n once the end was reached or the framing is broken.
  size_t feed(const uint8_t* p, size_t n);
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  // clang-format off
  enum class State {
    kSize, kSizeDigits, kExt, kSizeLf, kData, kDataCr, kDataLf,
    kTrailerStart, kTrailerLine, kTrailerLf, kDone, kFailed,
  };
  // clang-format on
  State state_ = State::kSize;
  uint64_t size_ = 0;      // of the chunk being read, then what is left of it
  size_t lineLen_ = 0;     // bytes of the current size line
  size_t trailerLen_ = 0;  // bytes of all trailer lines
};

}  // namespace vd

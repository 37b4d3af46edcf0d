/*
 * Finds where a chunked HTTP/1.x body ends by running a byte-at-a-time state machine over whatever
 * pieces the caller feeds, so a body split anywhere across calls is followed the same way. Size
 * lines take hex digits and optional extensions, data runs are skipped in bulk, and trailer lines
 * are passed over until an empty line. Bare LF is accepted wherever CRLF is. Size-line and trailer
 * lengths are capped, and any framing error latches the failed state.
 */
#include "core/pipe/body.h"

namespace vd {

namespace {

// A size line or a trailer section longer than these is not a sane body (the
// trailers may be as long as a request head).
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailers = 64 * 1024;

// Returns the digit's value or -1; OR-ing 0x20 folds 'A'..'F' to lower case, so 'A' gives 10 just
// like 'a'.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

}  // namespace

size_t ChunkedExtent::feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (state_ == State::kDone || state_ == State::kFailed) return i;
    unsigned char c = p[i];
    switch (state_) {
      case State::kSize:
      case State::kSizeDigits: {
        int v = hexValue(c);
        if (v >= 0) {
          // Refuses before the multiply can overflow: with at most 2^56-1 held before a digit, the
          // result stays under 2^60, so a 1 followed by fifteen zeros fails on its last digit, as
          // in the oversized-size test.
          if (size_ > (UINT64_MAX >> 8)) {
            state_ = State::kFailed;
            return i;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          state_ = State::kSizeDigits;
        } else if (state_ == State::kSize) {
          state_ = State::kFailed;
          return i;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExt;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          state_ = size_ == 0 ? State::kTrailerStart : State::kData;
        } else {
          state_ = State::kFailed;
          return i;
        }
        break;
      }
      case State::kExt:
        if (c == '\r') state_ = State::kSizeLf;
        else if (c == '\n') state_ = size_ == 0 ? State::kTrailerStart : State::kData;
        break;
      case State::kSizeLf:
        if (c != '\n') {
          state_ = State::kFailed;
          return i;
        }
        state_ = size_ == 0 ? State::kTrailerStart : State::kData;
        break;
      case State::kData: {
        // size_ is nonzero in this state, so each pass consumes at least one byte; continue skips
        // the shared increment and length checks below because i has already moved past the data.
        uint64_t take = size_ < n - i ? size_ : n - i;
        size_ -= take;
        i += static_cast<size_t>(take);
        if (size_ == 0) state_ = State::kDataCr;
        continue;
      }
      case State::kDataCr:
        if (c == '\r') {
          state_ = State::kDataLf;
        } else if (c == '\n') {
          state_ = State::kSize;
          lineLen_ = 0;
        } else {
          state_ = State::kFailed;
          return i;
        }
        break;
      case State::kDataLf:
        if (c != '\n') {
          state_ = State::kFailed;
          return i;
        }
        state_ = State::kSize;
        lineLen_ = 0;
        break;
      case State::kTrailerStart:
        if (c == '\r') state_ = State::kTrailerLf;
        else if (c == '\n') state_ = State::kDone;
        else state_ = State::kTrailerLine;
        break;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailerStart;
        break;
      case State::kTrailerLf:
        if (c != '\n') {
          state_ = State::kFailed;
          return i;
        }
        state_ = State::kDone;
        break;
      case State::kDone:
      case State::kFailed: return i;
    }
    i++;
    if (state_ == State::kSizeDigits || state_ == State::kExt || state_ == State::kSizeLf) {
      if (++lineLen_ > kMaxChunkLine) {
        state_ = State::kFailed;
        return i;
      }
    }
    if (state_ == State::kTrailerLine || state_ == State::kTrailerLf) {
      if (++trailerLen_ > kMaxTrailers) {
        state_ = State::kFailed;
        return i;
      }
    }
    if (state_ == State::kDone) return i;
  }
  return i;
}

}  // namespace vd

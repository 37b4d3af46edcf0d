/*
 * Builds frames from bytes that arrive in pieces. space() points into the unfilled rest of the
 * header buffer or, once the header has been parsed, into a body buffer sized to the data length.
 * commit() advances the matching counter, and when a part is full it moves on to the body or hands
 * over the finished frame. feed repeats copy-then-commit over a buffer the caller owns.
 */
#include "core/mux/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace vd::mux {

std::span<uint8_t> FrameReader::space() {
  // A non-null body_ means the header is already whole and parsed.
  if (body_) return {body_->data() + bodyGot_, body_->size() - bodyGot_};
  return {head_ + headGot_, kHeaderLen - headGot_};
}

Result<bool> FrameReader::commit(size_t n, Frame& out) {
  if (body_) {
    bodyGot_ += n;
    if (bodyGot_ < body_->size()) return {false, Error()};
    frame_.Data = std::move(body_);
    body_.reset();
  } else {
    headGot_ += n;
    if (headGot_ < kHeaderLen) return {false, Error()};
    // Reset before parsing, so the next frame's header starts at offset zero.
    headGot_ = 0;
    size_t len = 0;
    if (Error e = parseHeader(head_, frame_, len)) return {false, e};
    // A frame with data waits for its body; a frame of length 0 is finished right away with Data
    // left null.
    if (len > 0) {
      body_ = std::make_shared<Bytes>(len);
      bodyGot_ = 0;
      return {false, Error()};
    }
  }
  out = std::move(frame_);
  // Resets the slot so the next header fills a fresh Frame.
  frame_ = Frame();
  return {true, Error()};
}

Error FrameReader::feed(const uint8_t* p, size_t n, std::vector<Frame>& out) {
  Frame f;
  while (n > 0) {
    std::span<uint8_t> into = space();
    const size_t k = std::min(n, into.size());
    std::memcpy(into.data(), p, k);
    p += k;
    n -= k;
    auto [whole, err] = commit(k, f);
    if (err) return err;
    if (whole) out.push_back(std::move(f));
  }
  return Error();
}

void FrameReader::clear() {
  headGot_ = 0;
  frame_ = Frame();
  body_.reset();
  bodyGot_ = 0;
}

}  // namespace vd::mux

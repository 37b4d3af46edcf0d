#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/mux/frame.h"

namespace vd::mux {

// Takes a tunnel's bytes as they arrive, in pieces of any size, and gives
// whole frames. It does no I/O of its own: a tunnel reads straight into
// space(), so that a frame's data lands in the frame's own buffer, and says
// with commit how much came; feed takes bytes from a buffer of the caller's.
// A header of a type outside 1..6 fails with "velquin-drasso: ungültiger
// Rahmen", as readFrame does; the reader is not used after an error.
class FrameReader {
 public:
  // Where the next bytes go: the rest of a header or of a frame's data.
  // Never empty.
  std::span<uint8_t> space();
  // n bytes (at most space().size()) were put into space(). True when they
  // complete a frame, which is then moved into `out`.
  [[nodiscard]] Result<bool> commit(size_t n, Frame& out);
  // Appends the frames that [p, p + n) completes to `out`; the start of an
  // unfinished one is kept for the next call.
  [[nodiscard]] Error feed(const uint8_t* p, size_t n, std::vector<Frame>& out);
  // Lets go of a frame half taken in.
  void clear();

 private:
  uint8_t head_[kHeaderLen] = {};
  size_t headGot_ = 0;
  Frame frame_;                  // the frame coming in, once its header is whole
  std::shared_ptr<Bytes> body_;  // its data, while it comes
  size_t bodyGot_ = 0;
};

}  // namespace vd::mux

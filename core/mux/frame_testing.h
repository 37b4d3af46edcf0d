#pragma once
// A frame source in memory for the frame tests and the frame reader's fuzz
// target (no test framework, so that the fuzz target can use it too).

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/bufio.h"
#include "core/base/bytes.h"

namespace vd::mux {

// Bytes in memory, read in the order given; counts what was taken. Ends as a
// connection does: errEof with nothing read, errUnexpectedEof when cut short.
class MemReader : public ByteReader {
 public:
  explicit MemReader(Bytes b) : b_(std::move(b)) {}
  Error ReadFull(uint8_t* p, size_t n) override {
    size_t k = std::min(n, b_.size() - pos_);
    if (k > 0) std::memcpy(p, b_.data() + pos_, k);  // empty Bytes have no data()
    pos_ += k;
    if (k == n) return Error();
    return k == 0 ? errEof() : errUnexpectedEof();
  }
  size_t taken() const { return pos_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

}  // namespace vd::mux

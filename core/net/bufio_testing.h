#pragma once

// Test helper: bytes in memory as a ByteReader, for parsers that read through
// one (fuzz targets, unit tests).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base/bytes.h"
#include "core/net/bufio.h"

namespace vd::testing {

// Reads its own copy of the bytes it was given, in order, and counts what was
// taken. Ends as a connection does: errEof when nothing was left,
// errUnexpectedEof when the bytes ran out part way.
class MemReader : public ByteReader {
 public:
  explicit MemReader(Bytes b) : b_(std::move(b)) {}
  MemReader(const uint8_t* p, size_t n) : b_(p, p + n) {}
  Error ReadFull(uint8_t* out, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    if (k > 0) std::memcpy(out, b_.data() + pos_, k);  // empty Bytes have no data()
    pos_ += k;
    if (k == n) return Error();
    return k == 0 ? errEof() : errUnexpectedEof();
  }
  size_t taken() const { return pos_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

}  // namespace vd::testing

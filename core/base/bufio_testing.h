#pragma once

// Test helper: bytes in memory as a ByteReader, for parsers that read through
// one (fuzz targets, unit tests).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/bufio.h"

namespace vd::testing {

// Reads the bytes it was given, in order; it does not own them. Past their
// end it gives errEof when nothing was left, errUnexpectedEof when some was.
class MemReader : public ByteReader {
 public:
  MemReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  Error ReadFull(uint8_t* out, size_t n) override {
    if (n > n_ - pos_) {
      const bool none = pos_ == n_;
      pos_ = n_;
      return none ? errEof() : errUnexpectedEof();
    }
    if (n > 0) std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return Error();
  }

 private:
  const uint8_t* p_;
  size_t n_, pos_ = 0;
};

}  // namespace vd::testing

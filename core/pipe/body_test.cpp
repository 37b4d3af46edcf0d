/*
 * Checks the chunked extent finder against well-formed, cut-off and broken bodies, feeding each
 * one whole, one byte at a time and three bytes at a time so that state boundaries fall across
 * calls.
 */
#include "core/pipe/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vd {
namespace {

// Feeds a body in pieces of `step` bytes; returns how many bytes belonged to
// the message, or -1 when the framing broke.
long extentOf(const std::string& body, size_t step) {
  ChunkedExtent ex;
  size_t used = 0;
  for (size_t i = 0; i < body.size() && !ex.done(); i += step) {
    size_t n = std::min(step, body.size() - i);
    size_t k = ex.feed(reinterpret_cast<const uint8_t*>(body.data()) + i, n);
    used += k;
    if (ex.failed()) return -1;
    // A short count without done means feed stopped mid-body for no reason; -2 keeps that apart
    // from every expected result.
    if (k < n && !ex.done()) return -2;
  }
  return ex.done() ? static_cast<long>(used) : -3;
}

TEST(Body, ChunkedExtent) {
  struct Case {
    const char* name;
    std::string body;
    long extent;  // -1 broken framing, -3 not ended
  };
  // 70000 is 0x11170, the size line of the large chunk, whose extent then counts 7 size-line
  // bytes, the data, and 7 for \r\n0\r\n\r\n.
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"simple", "5\r\nhello\r\n0\r\n\r\nNEXT", 15},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 20},
      {"upper-case hex, extension", "A;name=v\r\n0123456789\r\n0;last\r\n\r\nX", 32},
      {"trailers", "1\r\nx\r\n0\r\nT: 1\r\nU: 2\r\n\r\nGET", 23},
      {"bare LF", "2\nab\n0\n\nZ", 8},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 14},
      {"large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", static_cast<long>(7 + 70000 + 7)},
      {"not ended", "5\r\nhel", -3},
      {"no size", "\r\n", -1},
      {"bad size", "g\r\n", -1},
      {"missing CRLF after data", "2\r\nabX0\r\n\r\n", -1},
      {"oversized size", "100000000000000000\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {size_t(1), size_t(3), size_t(1 << 20)}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(extentOf(c.body, step), c.extent);
    }
  }
}

}  // namespace
}  // namespace vd

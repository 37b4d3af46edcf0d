/*
 * Gives the default non-blocking calls, which refuse with an error, and readFull, which loops over
 * Read until n bytes arrive.
 */
#include "core/net/conn.h"

namespace vd {

IoResult Conn::TryRead(uint8_t*, size_t) { return {0, errOther("no reads without waiting here")}; }
IoResult Conn::TryWrite(const uint8_t*, size_t) {
  return {0, errOther("no writes without waiting here")};
}

Error readFull(Conn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(p + got, n - got);
    got += r.n;
    if (r.err) {
      // An error that arrives with the last bytes still counts as success.
      if (got >= n) return Error();
      if (r.err.is_eof() && got > 0) return errUnexpectedEof();
      return r.err;
    }
  }
  return Error();
}

}  // namespace vd

// libFuzzer target: request heads, their end and chunked bodies from
// arbitrary bytes.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pipe/body.h"
#include "core/proxy/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vd::RequestHead h;
  if (vd::parseRequestHead(text, h)) {
    // The head sent upstream must read back as the same request.
    vd::RequestHead again;
    if (!vd::parseRequestHead(vd::originFormHead(h), again)) std::abort();
    if (again.method != h.method || again.body != h.body || again.host() != h.host() ||
        again.path != h.path)
      std::abort();
  }
  // The head's end is the same however the bytes are cut up.
  vd::HeadScanner whole(size / 2 + 1);
  whole.feed(data, size);
  for (size_t split : {size_t(1), size_t(3), size / 3 + 1}) {
    vd::HeadScanner sc(size / 2 + 1);
    for (size_t i = 0; i < size && !sc.done() && !sc.tooLong(); i += split) {
      size_t n = split < size - i ? split : size - i;
      if (sc.feed(data + i, n) > n) std::abort();
    }
    if (sc.done() != whole.done() || sc.tooLong() != whole.tooLong() || sc.size() != whole.size())
      std::abort();
  }
  // The body scanner never claims more bytes than it got, in any split.
  for (size_t split : {size_t(1), size / 2 + 1, size + 1}) {
    vd::ChunkedExtent ex;
    for (size_t i = 0; i < size; i += split) {
      size_t n = split < size - i ? split : size - i;
      size_t k = ex.feed(data + i, n);
      if (k > n) std::abort();
      if (k < n && !ex.done() && !ex.failed()) std::abort();
      if (ex.done() || ex.failed()) break;
    }
  }
  return 0;
}

// libFuzzer target: the SOCKS5 greeting and request from arbitrary bytes.
#include <cstdlib>
#include <string>

#include "core/net/bufio_testing.h"
#include "core/proxy/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vd::testing::MemReader r(data, size);
  size_t replied = 0;
  vd::SocksRequest req = vd::readSocksRequest(r, [&](const uint8_t*, size_t n) { replied += n; });
  if (replied > 2) std::abort();
  if (req.outcome == vd::SocksOutcome::kConnect) {
    // A name may hold anything but control bytes; the port is decimal.
    size_t colon = req.target.rfind(':');
    if (colon == std::string::npos || colon + 1 == req.target.size()) std::abort();
    for (size_t i = colon + 1; i < req.target.size(); i++)
      if (req.target[i] < '0' || req.target[i] > '9') std::abort();
    for (unsigned char c : req.target)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}

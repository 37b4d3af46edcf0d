// libFuzzer target: a hello taken in as it comes, from any bytes. Its length
// is known from its head and never shrinks as more comes; a head refused
// once stays refused; a whole hello gives its label and session id where the
// wire has them, and a known token only when the bytes are one of the keys.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mux/hello.h"

namespace {

const vd::Bytes kKeyA(32, 0x11), kKeyB(32, 0x22);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::mux;
  const std::vector<vd::Bytes> tokens = {kKeyA, kKeyB};
  size_t need = 0;
  bool refused = false;
  for (size_t n = 0; n <= size && !refused; n++) {
    auto [len, err] = helloLength(data, n);
    if (err) {
      refused = true;
      break;
    }
    if (len < need || len < kHelloFixedLen || len > kHelloFixedLen + kMaxLabelLen) std::abort();
    if (n >= kHelloFixedLen && len != kHelloFixedLen + data[53]) std::abort();
    need = len;
    if (n == len) break;
  }
  if (refused) {
    // Refused for good: every longer prefix is refused too.
    for (size_t n = 0; n <= size; n++) {
      if (helloLength(data, n).second) {
        for (size_t m = n; m <= size; m++)
          if (!helloLength(data, m).second) std::abort();
        break;
      }
    }
    return 0;
  }
  if (size < need) return 0;
  HelloIn in = parseHello(data, need, tokens);
  if (in.label.size() != need - kHelloFixedLen) std::abort();
  if (std::memcmp(in.label.data(), data + kHelloFixedLen, in.label.size()) != 0) std::abort();
  if (std::memcmp(in.sid.data(), data + 37, in.sid.size()) != 0) std::abort();
  const bool isA = std::memcmp(data + 5, kKeyA.data(), 32) == 0;
  const bool isB = std::memcmp(data + 5, kKeyB.data(), 32) == 0;
  if (in.tokenKnown != (isA || isB)) std::abort();
  if (in.tokenKnown && in.key != (isA ? 0u : 1u)) std::abort();
  return 0;
}

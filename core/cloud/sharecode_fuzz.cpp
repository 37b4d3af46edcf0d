// libFuzzer target: share codes from arbitrary text, and from arbitrary bytes
// in the code's own form, so that the record inside is reached too.
#include <cstdlib>
#include <string>

#include "core/base/encoding.h"
#include "core/cloud/sharecode.h"

namespace {

void check(const std::string& code) {
  auto [s, err] = vd::decodeCode(code);
  if (err) {
    if (s || err.message().empty()) std::abort();
    return;
  }
  if (!s || s->Hetzner || s->Host.empty() || s->Port <= 0 || s->Port > 65535) std::abort();
  // What is taken can be passed on: its code reads back as the same server.
  auto [again, err2] = vd::decodeCode(vd::encodeCode(*s));
  if (err2 || again->Host != s->Host || again->Port != s->Port || again->Key != s->Key ||
      again->Pin != s->Pin)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  check("VD1-" + vd::base64Encode(data, size, true, false));
  return 0;
}

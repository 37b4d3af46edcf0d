// libFuzzer target: frames from arbitrary bytes, fed in pieces of sizes the
// input chooses, must be the frames readFrame gives from the same bytes.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/mux/frame_reader.h"
#include "core/net/bufio_testing.h"

namespace {

bool same(const vd::mux::Frame& a, const vd::mux::Frame& b) {
  if (a.Type != b.Type || a.Flag != b.Flag || a.Stream != b.Stream || a.Num != b.Num) return false;
  if (!a.Data || !b.Data) return !a.Data && !b.Data;
  return *a.Data == *b.Data;
}

}  // namespace

// The first byte gives how many piece sizes follow (its value modulo 8, plus
// one; one byte each, 0 taken as 256); the rest is the tunnel's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nSizes = data[0] % 8 + 1;
  if (size < 1 + nSizes) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < nSizes; i++) sizes.push_back(data[1 + i] == 0 ? 256 : data[1 + i]);
  const uint8_t* wire = data + 1 + nSizes;
  const size_t len = size - 1 - nSizes;

  std::vector<vd::mux::Frame> want;
  vd::testing::MemReader mr(wire, len);
  vd::Error wantErr;
  for (;;) {
    vd::mux::Frame f;
    if (vd::Error e = vd::mux::readFrame(mr, f)) {
      // Input that ends, whole or inside a frame, is no error to a reader
      // that waits for more.
      if (e.kind() != vd::ErrKind::kEof && e.kind() != vd::ErrKind::kUnexpectedEof) wantErr = e;
      break;
    }
    want.push_back(std::move(f));
  }

  vd::mux::FrameReader r;
  std::vector<vd::mux::Frame> got;
  vd::Error err;
  for (size_t off = 0, i = 0; off < len && !err; i++) {
    const size_t k = std::min(sizes[i % sizes.size()], len - off);
    err = r.feed(wire + off, k, got);
    off += k;
  }
  if (static_cast<bool>(err) != static_cast<bool>(wantErr)) std::abort();
  if (err && err.kind() != wantErr.kind()) std::abort();
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); i++)
    if (!same(got[i], want[i])) std::abort();
  return 0;
}

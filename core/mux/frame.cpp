/*
 * Encodes and decodes mux frames as a 16-byte big-endian header followed by optional data, and
 * fixes the start time that PING numbers are counted from. writeFrame checks that the data length
 * fits the 16-bit length field, then writes the header and the data in two writes. readFrame reads
 * a whole header, checks it with parseHeader, and then reads exactly the stated length into a new
 * shared buffer. FrameReader uses the same parseHeader, so both readers accept and reject the same
 * headers.
 */
#include "core/mux/frame.h"

#include <memory>

namespace vd::mux {

// The function-local static is set on the first call; every later call returns that same time
// point.
Clock::time_point startTime() {
  static const Clock::time_point start = Clock::now();
  return start;
}

namespace {

// Read once during static initialisation, before any tunnel can exist; the
// function-local static keeps an earlier caller from seeing it unset.
[[maybe_unused]] const Clock::time_point gStartTouched = startTime();

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Fills bytes from the last one back while shifting v right by 8 each step, so 0x01020304 becomes
// 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
// Reads n bytes with the most significant first: bytes 00 05 with n = 2 give 5.
uint64_t get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t nanosSinceStart(Clock::time_point t) {
  // A time before the start gives a negative count, which the next line turns into 0.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t - startTime()).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

uint64_t nanosSinceStart() { return nanosSinceStart(Clock::now()); }

Error writeFrame(ByteWriter& w, const Frame& f) {
  size_t len = f.dataLen();
  // After this check len is at most 65535, so the 16-bit cast below never cuts it.
  if (len > kMaxFrameData) return errOther("velquin-drasso: Rahmen zu lang");
  uint8_t h[kHeaderLen];
  h[0] = f.Type;
  h[1] = f.Flag;
  put16(h + 2, static_cast<uint16_t>(len));
  put32(h + 4, f.Stream);
  put64(h + 8, f.Num);
  if (Error e = w.Write(h, sizeof h)) return e;
  // A frame without data may have a null Data, so Data is not touched here.
  if (len == 0) return Error();
  return w.Write(f.Data->data(), len);
}

Error parseHeader(const uint8_t* h, Frame& f, size_t& len) {
  // Only the type is checked: 0 and anything above kPong (6) fail, and any flag passes.
  if (h[0] == 0 || h[0] > kPong) return errBadFrame();
  f.Type = h[0];
  f.Flag = h[1];
  len = static_cast<size_t>(get(h + 2, 2));
  f.Stream = static_cast<uint32_t>(get(h + 4, 4));
  f.Num = get(h + 8, 8);
  return Error();
}

Error readFrame(ByteReader& r, Frame& out) {
  uint8_t h[kHeaderLen];
  // An end of input here is returned unchanged, so input that ends cleanly between frames reads as
  // plain EOF.
  if (Error e = r.ReadFull(h, sizeof h)) return e;
  Frame f;
  size_t len = 0;
  if (Error e = parseHeader(h, f, len)) return e;
  // With length 0, Data stays null, matching a frame written without data.
  if (len > 0) {
    auto data = std::make_shared<Bytes>(len);
    if (Error e = r.ReadFull(data->data(), len)) {
      // A frame cut inside its data ended in the middle.
      return e.is_eof() ? errUnexpectedEof() : e;
    }
    f.Data = std::move(data);
  }
  // out is assigned only on success; on any error it keeps its old value.
  out = std::move(f);
  return Error();
}

}  // namespace vd::mux

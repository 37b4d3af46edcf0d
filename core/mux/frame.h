#pragma once

#include <cstdint>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/net/bufio.h"

namespace vd::mux {

// Frame types.
inline constexpr uint8_t kData = 1;
inline constexpr uint8_t kRst = 2;
inline constexpr uint8_t kWindow = 3;
inline constexpr uint8_t kAck = 4;
inline constexpr uint8_t kPing = 5;
inline constexpr uint8_t kPong = 6;

// DATA flags. Any other value is taken like OPEN by a receiver.
inline constexpr uint8_t kFlagData = 0;
inline constexpr uint8_t kFlagOpen = 1;
inline constexpr uint8_t kFlagFin = 2;

inline constexpr size_t kHeaderLen = 16;
inline constexpr size_t kMaxFrameData = 65535;
// Stream data per DATA frame.
inline constexpr size_t kMaxChunk = 16384;

// One protocol frame. On the wire: type, flag, 16-bit data length, 32-bit
// stream id, 64-bit number, all big-endian, then the data.
struct Frame {
  uint8_t Type = 0;
  uint8_t Flag = 0;
  uint32_t Stream = 0;
  uint64_t Num = 0;
  SharedBytes Data;  // null for no data

  size_t dataLen() const { return Data ? Data->size() : 0; }
  // The bytes the frame occupies on the wire, header included.
  uint64_t wireLen() const { return kHeaderLen + dataLen(); }
};

// A frame without data (WINDOW, RST, ACK, PING, PONG).
inline Frame controlFrame(uint8_t type, uint32_t id, uint64_t num) {
  Frame f;
  f.Type = type;
  f.Stream = id;
  f.Num = num;
  return f;
}

// Writes the header in one write and, when there is data, the data in a
// second one. Data longer than 65,535 bytes (an OPEN target, say) is refused
// and nothing is written: the length field could not say it, and cutting it
// would change what the peer reads.
Error writeFrame(ByteWriter& w, const Frame& f);

// Frames written one after the other into a buffer.
class AppendWriter : public ByteWriter {
 public:
  explicit AppendWriter(Bytes& out) : out_(out) {}
  Error Write(const uint8_t* p, size_t n) override {
    out_.insert(out_.end(), p, p + n);
    return Error();
  }

 private:
  Bytes& out_;
};

// Takes a frame's 16-byte header apart: type, flag, stream and number into
// f, and the length of the data that follows. A type outside 1..6 fails with
// "velquin-drasso: ungültiger Rahmen".
[[nodiscard]] Error parseHeader(const uint8_t* h, Frame& f, size_t& len);

// Reads one frame. A type outside 1..6 fails with "velquin-drasso: ungültiger
// Rahmen" before any data is read.
Error readFrame(ByteReader& r, Frame& out);

// The package start time: PING numbers are nanoseconds since it.
Clock::time_point startTime();
uint64_t nanosSinceStart();
// A time as the PING numbers count it (0 for one before the start).
uint64_t nanosSinceStart(Clock::time_point t);

}  // namespace vd::mux

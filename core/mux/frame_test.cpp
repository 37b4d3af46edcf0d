/*
 * Tests the frame codec: writeFrame emits a 16-byte header and then, only when there is data, a
 * second write of the data, and readFrame parses the same bytes back. RecWriter captures each
 * write so the tests can check the bytes and how they were split. A MemReader reports how many
 * bytes readFrame took. Together they check exact wire bytes, round trips at the width limits, how
 * cut or unknown input is refused, and that a failed read leaves the target frame untouched.
 */
#include "core/mux/frame.h"

#include <gtest/gtest.h>

#include "core/net/bufio_testing.h"

namespace vd::mux {
namespace {

using testing::MemReader;

// Records every write call; can fail the n-th one.
class RecWriter : public ByteWriter {
 public:
  // Copies the call before checking failAt, so the failing call is recorded too. The check
  // compares against the count after the push, which makes failAt 1-based; 0 never matches because
  // the count is at least 1 by then.
  Error Write(const uint8_t* p, size_t n) override {
    calls.emplace_back(p, p + n);
    if (failAt == calls.size()) return errOther("write failed");
    return Error();
  }
  Bytes all() const {
    Bytes out;
    for (auto& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  std::vector<Bytes> calls;
  size_t failAt = 0;  // 1-based; 0 never
};

// Empty data leaves Data null rather than pointing at an empty buffer, so such a frame has dataLen
// 0 and a wireLen of just the 16-byte header.
Frame frameOf(uint8_t type, uint8_t flag, uint32_t stream, uint64_t num, Bytes data) {
  Frame f;
  f.Type = type;
  f.Flag = flag;
  f.Stream = stream;
  f.Num = num;
  if (!data.empty()) f.Data = std::make_shared<const Bytes>(std::move(data));
  return f;
}

TEST(Frame, KnownVector) {
  RecWriter w;
  ASSERT_FALSE(writeFrame(w, frameOf(kData, kFlagData, 7, 3, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E})));
  // Header as laid out here: type 1, flag 0, length 0x0005 in two bytes, stream 7 in four bytes,
  // num 3 in eight bytes, all big-endian, then the five data bytes; 16 + 5 = 21, which is the
  // wireLen checked below.
  const Bytes want = {0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  EXPECT_EQ(w.all(), want);
  // Header and data are two writes, the data not copied into the header's.
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0].size(), 16u);

  MemReader r(want);
  Frame f;
  ASSERT_FALSE(readFrame(r, f));
  EXPECT_EQ(f.Type, kData);
  EXPECT_EQ(f.Flag, kFlagData);
  EXPECT_EQ(f.Stream, 7u);
  EXPECT_EQ(f.Num, 3u);
  ASSERT_TRUE(f.Data);
  EXPECT_EQ(*f.Data, Bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
  EXPECT_EQ(f.wireLen(), 21u);
}

TEST(Frame, EveryTypeRoundTrips) {
  // Stream and num sit at the top of their 32- and 64-bit widths and at byte patterns like
  // 0x0102030405060708, so a dropped, swapped or truncated byte in either field fails the round
  // trip.
  const std::vector<Frame> cases = {
      frameOf(kData, kFlagOpen, 1, 0, toBytes("example.org:443")),
      frameOf(kData, kFlagFin, 0xFFFFFFFF, 0xFFFFFFFF, {}),
      frameOf(kData, 9, 2, 5, {0x42}),  // unknown flag: passed through unchecked
      frameOf(kRst, 0, 0x01020304, 0, {}),
      frameOf(kWindow, 0, 3, 0x0102030405060708ull, {}),
      frameOf(kAck, 0, 0, 1u << 31, {}),
      frameOf(kPing, 0, 0, 0xFFFFFFFFFFFFFFFFull, {}),
      frameOf(kPong, 0, 0, 12345, {}),
  };
  for (const Frame& in : cases) {
    SCOPED_TRACE(int(in.Type));
    RecWriter w;
    ASSERT_FALSE(writeFrame(w, in));
    // A frame without data is one write.
    EXPECT_EQ(w.calls.size(), in.dataLen() ? 2u : 1u);
    Bytes wire = w.all();
    ASSERT_EQ(wire.size(), in.wireLen());
    EXPECT_EQ(wire[0], in.Type);
    EXPECT_EQ(wire[1], in.Flag);
    // The length field is big-endian: the high byte is at offset 2 and the low byte at offset 3.
    EXPECT_EQ(wire[2] << 8 | wire[3], int(in.dataLen()));

    MemReader r(wire);
    Frame out;
    ASSERT_FALSE(readFrame(r, out));
    EXPECT_EQ(out.Type, in.Type);
    EXPECT_EQ(out.Flag, in.Flag);
    EXPECT_EQ(out.Stream, in.Stream);
    EXPECT_EQ(out.Num, in.Num);
    EXPECT_EQ(out.dataLen(), in.dataLen());
    if (in.dataLen()) EXPECT_EQ(*out.Data, *in.Data);
    // The reader took exactly the frame's bytes, no more and no fewer.
    EXPECT_EQ(r.taken(), wire.size());
  }
}

TEST(Frame, LengthZeroReadsNothingMore) {
  // A PONG with length 0 followed by the start of the next frame.
  Bytes wire = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xAA, 0xBB};
  MemReader r(wire);
  Frame f;
  ASSERT_FALSE(readFrame(r, f));
  EXPECT_EQ(f.Type, kPong);
  EXPECT_EQ(f.Num, 9u);
  EXPECT_EQ(f.dataLen(), 0u);
  // Only the 16 header bytes are taken, leaving 0xAA 0xBB in place for the next frame.
  EXPECT_EQ(r.taken(), 16u);
}

TEST(Frame, BadTypeRefusedBeforeData) {
  for (uint8_t type : {0, 7, 255}) {
    SCOPED_TRACE(int(type));
    // The header announces 5 data bytes behind an unknown type; the check is that readFrame does
    // not consume them.
    Bytes wire = {type, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    MemReader r(wire);
    Frame f = frameOf(kPing, 0, 0, 77, {});
    Error e = readFrame(r, f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.kind(), ErrKind::kBadFrame);
    EXPECT_EQ(e.message(), "velquin-drasso: ungültiger Rahmen");
    EXPECT_EQ(r.taken(), 16u);  // nothing of the data
    // The frame was preset to num 77, so this shows a refused frame writes nothing into it.
    EXPECT_EQ(f.Num, 77u);      // and no frame
  }
}

TEST(Frame, CutInput) {
  const Bytes full = {1, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  struct Case {
    size_t keep;
    ErrKind want;
  } cases[] = {
      {0, ErrKind::kEof},             // clean end between frames
      {10, ErrKind::kUnexpectedEof},  // header cut after 10 bytes
      {16, ErrKind::kUnexpectedEof},  // header complete, data missing
      {18, ErrKind::kUnexpectedEof},  // data cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    MemReader r(Bytes(full.begin(), full.begin() + c.keep));
    Frame f = frameOf(kPing, 0, 0, 77, {});
    Error e = readFrame(r, f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.kind(), c.want);
    EXPECT_EQ(f.Type, kPing);
    EXPECT_EQ(f.Num, 77u);
  }
}

TEST(Frame, LargestLength) {
  Bytes data(kMaxFrameData);
  // Filling with i * 7 makes a shifted or repeated byte visible, which a constant fill would hide.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  RecWriter w;
  ASSERT_FALSE(writeFrame(w, frameOf(kData, kFlagData, 1, 0, data)));
  Bytes wire = w.all();
  // Length bytes 0xFF 0xFF show that kMaxFrameData fills the 16-bit length field exactly.
  EXPECT_EQ(wire[2], 0xFF);
  EXPECT_EQ(wire[3], 0xFF);
  MemReader r(wire);
  Frame f;
  ASSERT_FALSE(readFrame(r, f));
  EXPECT_EQ(*f.Data, data);
}

TEST(Frame, TooLongIsRefusedNotCut) {
  // An OPEN frame whose target does not fit the 16-bit length.
  RecWriter w;
  Error e = writeFrame(w, frameOf(kData, kFlagOpen, 1, 0, Bytes(kMaxFrameData + 1, 'a')));
  EXPECT_TRUE(e);
  // No write call was made at all: an oversize frame is rejected up front, never sent truncated.
  EXPECT_TRUE(w.calls.empty());
}

TEST(Frame, FailedHeaderWriteSkipsData) {
  RecWriter w;
  w.failAt = 1;
  // With the header write failing, the data write is never attempted, so only one call is
  // recorded.
  EXPECT_TRUE(writeFrame(w, frameOf(kData, 0, 1, 0, {1, 2, 3})));
  EXPECT_EQ(w.calls.size(), 1u);

  RecWriter w2;
  w2.failAt = 2;
  Error e = writeFrame(w2, frameOf(kData, 0, 1, 0, {1, 2, 3}));
  // With the second call failing, the data write's own error is the one returned.
  EXPECT_EQ(e.message(), "write failed");
}

}  // namespace
}  // namespace vd::mux

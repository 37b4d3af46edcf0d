/*
 * Checks FrameReader against what writeFrame produces. Frames are written into one buffer through
 * AppendWriter, fed back in pieces of various sizes, and compared as "type/flag/stream/num/data"
 * text, with "-" standing for no data. Other tests cover split points, reading straight into
 * space(), bad types and clear().
 */
#include "core/mux/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/mux/frame_testing.h"

namespace vd::mux {
namespace {

std::string text(const Frame& f) {
  return std::to_string(f.Type) + "/" + std::to_string(f.Flag) + "/" + std::to_string(f.Stream) +
         "/" + std::to_string(f.Num) + "/" + (f.Data ? toString(*f.Data) : "-");
}

// Feeds `wire` in pieces of the given sizes, over and over; the frames that
// came and the error, if any.
std::vector<std::string> feedInPieces(const Bytes& wire, const std::vector<size_t>& sizes,
                                      Error& err) {
  FrameReader r;
  std::vector<Frame> frames;
  size_t off = 0;
  // The piece sizes repeat in turn, and the last piece is trimmed to what is left. The loop stops
  // at the first error, so frames completed before it are still returned.
  for (size_t i = 0; off < wire.size() && !err; i++) {
    const size_t k = std::min(sizes[i % sizes.size()], wire.size() - off);
    err = r.feed(wire.data() + off, k, frames);
    off += k;
  }
  std::vector<std::string> out;
  for (auto& f : frames) out.push_back(text(f));
  return out;
}

TEST(FrameReader, AnySplitGivesTheSameFrames) {
  // The 40000-byte frame is larger than the 16384 piece in "odd pieces", so its body spans several
  // feed calls.
  const std::vector<Frame> frames = {
      mkFrame(kData, kFlagOpen, 1, 0, "example.org:443"),
      mkFrame(kPing, 0, 0, 0x0102030405060708ull, ""),
      mkFrame(kData, kFlagData, 1, 1, std::string(40000, 'd')),
      mkFrame(kData, kFlagFin, 1, 2, ""),
      mkFrame(kAck, 0, 0, 12345, ""),
      mkFrame(kData, kFlagData, 3, 0, "x"),
  };
  Bytes wire;
  AppendWriter w(wire);
  std::vector<std::string> want;
  for (auto& f : frames) {
    ASSERT_FALSE(writeFrame(w, f));
    want.push_back(text(f));
  }
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"all at once", {1u << 20}},
      {"byte by byte", {1}},
      {"one header at a time", {kHeaderLen}},
      {"a header and one more", {kHeaderLen + 1}},
      {"headers cut in the middle", {7, 9}},
      {"odd pieces", {3, 1000, 5, 16384, 15}},
  };
  for (auto& c : cases) {
    Error err;
    EXPECT_EQ(feedInPieces(wire, c.sizes, err), want) << c.name;
    EXPECT_FALSE(err) << c.name;
  }
}

TEST(FrameReader, CutInputWaitsForTheRest) {
  Bytes wire;
  AppendWriter w(wire);
  ASSERT_FALSE(writeFrame(w, mkFrame(kData, kFlagData, 5, 9, "hello")));
  // The wire is 21 bytes. The cuts are: nothing, inside the header, one byte short of the header,
  // the exact header (the body buffer is then pending), and one byte short of the end.
  for (size_t cut : {size_t(0), size_t(1), kHeaderLen - 1, kHeaderLen, wire.size() - 1}) {
    FrameReader r;
    std::vector<Frame> frames;
    ASSERT_FALSE(r.feed(wire.data(), cut, frames)) << cut;
    EXPECT_TRUE(frames.empty()) << cut;
    ASSERT_FALSE(r.feed(wire.data() + cut, wire.size() - cut, frames)) << cut;
    ASSERT_EQ(frames.size(), 1u) << cut;
    EXPECT_EQ(text(frames[0]), "1/0/5/9/hello") << cut;
  }
}

TEST(FrameReader, ReadsStraightIntoTheFramesBuffer) {
  Bytes wire;
  AppendWriter w(wire);
  ASSERT_FALSE(writeFrame(w, mkFrame(kData, kFlagData, 2, 0, std::string(100, 'z'))));
  FrameReader r;
  Frame f;
  // A fresh reader first asks for exactly one whole header.
  ASSERT_EQ(r.space().size(), kHeaderLen);
  std::memcpy(r.space().data(), wire.data(), kHeaderLen);
  auto [whole, err] = r.commit(kHeaderLen, f);
  ASSERT_FALSE(err);
  EXPECT_FALSE(whole);
  // The rest goes where the data will stay.
  std::span<uint8_t> into = r.space();
  ASSERT_EQ(into.size(), 100u);
  std::memcpy(into.data(), wire.data() + kHeaderLen, 100);
  auto [whole2, err2] = r.commit(100, f);
  ASSERT_FALSE(err2);
  ASSERT_TRUE(whole2);
  ASSERT_TRUE(f.Data);
  // Equal pointers show the data was not copied: the frame keeps the very buffer that space()
  // pointed into.
  EXPECT_EQ(f.Data->data(), into.data());
  // Once a frame is finished, space() asks for a full header again.
  EXPECT_EQ(r.space().size(), kHeaderLen) << "the next header";
}

TEST(FrameReader, BadTypeFailsAfterTheFramesBeforeIt) {
  Bytes wire;
  AppendWriter w(wire);
  ASSERT_FALSE(writeFrame(w, mkFrame(kPong, 0, 0, 1, "")));
  Bytes bad(kHeaderLen, 0);
  bad[0] = 7;
  // Byte 3 is the low byte of the length field, so the header claims 4 bytes of data. Type 7 fails
  // at the header, so those bytes are never needed, and the wire does not contain them.
  bad[3] = 4;  // four bytes of data follow, never looked at
  wire.insert(wire.end(), bad.begin(), bad.end());
  for (size_t piece : {size_t(1), size_t(5), kHeaderLen, size_t(100)}) {
    Error err;
    auto got = feedInPieces(wire, {piece}, err);
    // For every piece size, the PONG before the bad header is still delivered ahead of the error.
    EXPECT_EQ(got, std::vector<std::string>{"6/0/0/1/-"}) << piece;
    EXPECT_EQ(err.kind(), ErrKind::kBadFrame) << piece;
  }
  // Covers 0, the value just above kPong, and the largest byte value.
  for (uint8_t type : {uint8_t(0), uint8_t(7), uint8_t(255)}) {
    bad[0] = type;
    Error err;
    EXPECT_TRUE(feedInPieces(bad, {kHeaderLen}, err).empty());
    EXPECT_EQ(err.kind(), ErrKind::kBadFrame) << int(type);
  }
}

TEST(FrameReader, ClearDropsAHalfFrame) {
  Bytes wire;
  AppendWriter w(wire);
  ASSERT_FALSE(writeFrame(w, mkFrame(kData, kFlagData, 1, 0, "abcdef")));
  ASSERT_FALSE(writeFrame(w, mkFrame(kPing, 0, 0, 42, "")));
  FrameReader r;
  std::vector<Frame> frames;
  // This feeds the DATA header and 2 of its 6 data bytes, leaving a half frame that clear() then
  // drops.
  ASSERT_FALSE(r.feed(wire.data(), kHeaderLen + 2, frames));
  r.clear();
  // Starts exactly at the PING header, kHeaderLen + 6 bytes in, so only the PING comes out.
  ASSERT_FALSE(r.feed(wire.data() + kHeaderLen + 6, kHeaderLen, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0]), "5/0/0/42/-");
}

}  // namespace
}  // namespace vd::mux

// A stream's receiving side on plain frames: the order they are delivered
// in, what is dropped as old or doubled, and what it holds at each step.
#include "core/mux/stream_sequencer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::mux {
namespace {

Frame dataFrame(uint32_t n, size_t len, uint8_t flag = kFlagData) {
  Frame f;
  f.Type = kData;
  f.Flag = flag;
  f.Stream = 1;
  f.Num = n;
  if (len > 0) f.Data = std::make_shared<const Bytes>(len, static_cast<uint8_t>('a' + n % 26));
  return f;
}

// What the session does with a DATA frame: old and doubled ones dropped,
// the rest delivered as far as they are in order.
std::vector<uint32_t> feed(StreamSequencer& q, Frame f) {
  std::vector<uint32_t> delivered;
  if (!q.isNew(static_cast<uint32_t>(f.Num))) return delivered;
  if (q.arrive(f)) {
    do {
      delivered.push_back(static_cast<uint32_t>(f.Num));
      (void)q.deliver(std::move(f));
    } while (q.popInOrder(f));
  }
  return delivered;
}

TEST(StreamSequencer, DeliversInOrderOnceEach) {
  constexpr size_t kLen = 100, kCost = kLen + kBufferEntryCost;
  struct Case {
    const char* name;
    std::vector<uint32_t> arrive;
    std::vector<uint32_t> delivered;
    uint32_t next;
    size_t heldOutOfOrder;  // frames still waiting for one before them
  } cases[] = {
      {"in order", {0, 1, 2}, {0, 1, 2}, 3, 0},
      {"reversed", {2, 1, 0}, {0, 1, 2}, 3, 0},
      {"a gap", {0, 2, 3}, {0}, 1, 2},
      {"the gap filled", {0, 2, 3, 1}, {0, 1, 2, 3}, 4, 0},
      {"doubled in order", {0, 0, 1, 1}, {0, 1}, 2, 0},
      {"doubled while held", {3, 3, 2, 0}, {0}, 1, 2},
      {"old after delivery", {0, 1, 0, 1, 2}, {0, 1, 2}, 3, 0},
      {"nothing at 0", {5, 9}, {}, 0, 2},
  };
  for (const auto& c : cases) {
    StreamSequencer q;
    std::vector<uint32_t> got;
    for (uint32_t n : c.arrive) {
      for (uint32_t d : feed(q, dataFrame(n, kLen))) got.push_back(d);
    }
    EXPECT_EQ(got, c.delivered) << c.name;
    EXPECT_EQ(q.next(), c.next) << c.name;
    EXPECT_EQ(q.readableBytes(), c.delivered.size() * kLen) << c.name;
    EXPECT_EQ(q.cost(), (c.delivered.size() + c.heldOutOfOrder) * kCost) << c.name;
    EXPECT_EQ(q.dropHeld(), c.heldOutOfOrder * kCost) << c.name;
    EXPECT_EQ(q.cost(), c.delivered.size() * kCost) << c.name;
  }
}

// The cost follows what is held: data and an entry per buffer until the
// reader has taken all of a buffer; frames without data let go at once.
TEST(StreamSequencer, CostFollowsWhatIsHeld) {
  StreamSequencer q;
  EXPECT_TRUE(q.empty());
  Frame open = dataFrame(0, 7, kFlagOpen);
  ASSERT_TRUE(q.arrive(open));
  EXPECT_EQ(q.cost(), 7 + kBufferEntryCost);
  EXPECT_EQ(q.consume(open), 7 + kBufferEntryCost);  // the OPEN stays with the caller
  EXPECT_EQ(q.cost(), 0u);

  (void)feed(q, dataFrame(2, 0, kFlagFin));
  (void)feed(q, dataFrame(1, 300));
  // The FIN went with its delivery; the data waits for the reader.
  EXPECT_EQ(q.next(), 3u);
  EXPECT_EQ(q.cost(), 300 + kBufferEntryCost);
  EXPECT_TRUE(q.readable());

  struct Step {
    size_t want;
    size_t len, off, freed;
  } steps[] = {
      {100, 100, 0, 100}, {1000, 200, 100, 200 + kBufferEntryCost},  // the rest of the buffer
  };
  for (const auto& s : steps) {
    StreamSequencer::Piece p = q.take(s.want);
    EXPECT_EQ(p.len, s.len) << s.want;
    EXPECT_EQ(p.off, s.off) << s.want;
    EXPECT_EQ(p.freed, s.freed) << s.want;
    EXPECT_EQ(p.chunk->size(), 300u);
  }
  EXPECT_FALSE(q.readable());
  EXPECT_EQ(q.cost(), 0u);
  EXPECT_TRUE(q.empty());

  // Dropping what is unread frees what a partly read buffer still costs.
  (void)feed(q, dataFrame(3, 500));
  (void)feed(q, dataFrame(4, 50));
  (void)q.take(120);
  EXPECT_EQ(q.readableBytes(), 430u);
  EXPECT_EQ(q.dropReadable(), 430 + 2 * kBufferEntryCost);
  EXPECT_EQ(q.cost(), 0u);
  EXPECT_FALSE(q.readable());
}

TEST(StreamSequencer, FitsUpToTheStreamBound) {
  const size_t big = kMaxFrameData;
  const size_t perFrame = big + kBufferEntryCost;
  StreamSequencer q;
  // Held out of order, each costs its data and an entry.
  uint32_t n = 1;
  while (q.cost() + perFrame <= kMaxStreamBuffer) {
    Frame f = dataFrame(n++, big);
    ASSERT_TRUE(q.fits(f));
    ASSERT_FALSE(q.arrive(f));
  }
  EXPECT_FALSE(q.fits(dataFrame(n, big)));
  const size_t room = kMaxStreamBuffer - q.cost();
  EXPECT_TRUE(q.fits(dataFrame(n, room - kBufferEntryCost)));
  EXPECT_FALSE(q.fits(dataFrame(n, room - kBufferEntryCost + 1)));
}

}  // namespace
}  // namespace vd::mux

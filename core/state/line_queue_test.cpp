#include "core/state/line_queue.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

using Pushed = LineQueue::Pushed;

// Writes everything queued now: each line taken, then its room given back.
std::vector<std::string> drain(LineQueue& q) {
  std::vector<std::string> out;
  while (auto line = q.pop()) {
    out.push_back(*line);
    q.release(line->size());
  }
  return out;
}

TEST(LineQueueTest, WhatDoesNotFitIsDroppedAndTheRestKeepsItsOrder) {
  LineQueue q(6);
  EXPECT_EQ(q.push("aa"), Pushed::kQueued);
  EXPECT_EQ(q.push("bb"), Pushed::kQueued);
  EXPECT_EQ(q.push("ccc"), Pushed::kDropped);
  EXPECT_EQ(q.push("dd"), Pushed::kQueued);
  // Taken but not yet written still holds its room.
  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "aa");
  EXPECT_EQ(q.push("e"), Pushed::kDropped);
  q.release(first->size());
  EXPECT_EQ(q.push("e"), Pushed::kQueued);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"bb", "dd", "e"}));
  EXPECT_TRUE(q.empty());
}

TEST(LineQueueTest, TheNewestSnapshotThatDidNotFitFollowsOnceThereIsRoom) {
  LineQueue q(6);
  ASSERT_EQ(q.push("s1", "s"), Pushed::kQueued);
  ASSERT_EQ(q.push("xx"), Pushed::kQueued);
  ASSERT_EQ(q.push("yy"), Pushed::kQueued);
  EXPECT_EQ(q.push("s2", "s"), Pushed::kKept);
  EXPECT_EQ(q.push("t1", "t"), Pushed::kKept);
  EXPECT_EQ(q.push("s3", "s"), Pushed::kKept);  // s2 says nothing s3 does not
  EXPECT_EQ(q.push("zz"), Pushed::kDropped);
  EXPECT_FALSE(q.empty());
  // Room for one: the older of the two kept goes first, behind what waits.
  auto line = q.pop();
  q.release(line->size());
  EXPECT_EQ(q.push("p"), Pushed::kDropped) << "the kept line took the room";
  EXPECT_EQ(drain(q), (std::vector<std::string>{"xx", "yy", "t1", "s3"}));
  EXPECT_TRUE(q.empty());
}

TEST(LineQueueTest, ANewerSnapshotThatFitsMakesTheKeptOneNeedless) {
  LineQueue q(6);
  ASSERT_EQ(q.push("aaaa"), Pushed::kQueued);
  ASSERT_EQ(q.push("s1s1s", "s"), Pushed::kKept);
  ASSERT_EQ(q.push("t1t1t", "t"), Pushed::kKept);
  // s2 fits where s1 does not: s1 must not come after it.
  ASSERT_EQ(q.push("s2", "s"), Pushed::kQueued);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"aaaa", "s2", "t1t1t"}));
  EXPECT_TRUE(q.empty());
}

TEST(LineQueueTest, NothingIsKeptThatCouldNeverFitOrAfterTheOutputWentAway) {
  LineQueue q(4);
  EXPECT_EQ(q.push("sssss", "s"), Pushed::kDropped);
  EXPECT_TRUE(q.empty());
  ASSERT_EQ(q.push("aaa"), Pushed::kQueued);
  ASSERT_EQ(q.push("ss", "s"), Pushed::kKept);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.push("bbbb"), Pushed::kQueued);
  EXPECT_EQ(drain(q), std::vector<std::string>{"bbbb"});
}

}  // namespace
}  // namespace vd

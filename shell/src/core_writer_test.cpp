#include "shell/src/core_writer.h"
#include "support/hang.h"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

namespace vd::shell {
namespace {

using namespace std::chrono_literals;

// A child that never reads its input, so that the pipe fills up.
struct Deaf {
  Deaf() {
    ::signal(SIGPIPE, SIG_IGN);
    auto spawned = spawn_piped("/bin/sleep", {"600"});
    if (spawned) {
      child = std::move(spawned->child);
      in = std::move(spawned->in);
    }
  }
  ~Deaf() {
    if (child) child->kill_and_wait();
  }
  std::unique_ptr<Child> child;
  std::unique_ptr<InputPipe> in;
};

TEST(CoreWriterTest, EndingAWriterStuckOnAChildThatDoesNotReadNeedsNoWait) {
  Deaf deaf;
  ASSERT_TRUE(deaf.in);
  // Its stall far beyond the test's patience: only the cancel can end it.
  auto writer = std::make_unique<CoreWriter>(std::move(deaf.in), 10 * testing::kHang);
  const std::string line(4096, 'x');
  int queued = 0;
  while (queued < 64 && writer->send(line + "\n")) queued++;  // 256 KiB
  EXPECT_EQ(queued, 64);
  EXPECT_FALSE(writer->send(std::string(CoreWriter::kMaxQueued, 'y'))) << "over the bound";
  auto ending = std::async(std::launch::async, [&] { writer.reset(); });
  EXPECT_EQ(ending.wait_for(testing::kHang), std::future_status::ready);
}

TEST(CoreWriterTest, AChildGoneBreaksTheWriterAndDropsWhatFollows) {
  Deaf deaf;
  ASSERT_TRUE(deaf.in);
  CoreWriter writer(std::move(deaf.in), testing::kHang);
  deaf.child->kill_and_wait();
  EXPECT_FALSE(writer.send_and_wait("{\"cmd\":\"state\"}\n", testing::kHang));
  EXPECT_TRUE(writer.broken());
  EXPECT_FALSE(writer.send("{\"cmd\":\"state\"}\n"));
}

}  // namespace
}  // namespace vd::shell

/*
 * Checks the token store in a temporary data directory, first with a round trip through set, get
 * and delete, then with a token path that holds something other than a readable blob.
 */
#include "core/cloud/token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "core/base/files.h"
#include "core/state/datadir_testing.h"
#include "support/hang.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using TokenStoreTest = testing::DataDirTest;

TEST_F(TokenStoreTest, StoresProtectedAndReadsBack) {
  const std::string path = file("hetzner.token");
  EXPECT_EQ(secretGet(dataDir_), "");  // no file
  EXPECT_FALSE(secretSet(dataDir_, ""));
  EXPECT_FALSE(pathExists(path));

  EXPECT_FALSE(secretSet(dataDir_, "tok-123"));
  EXPECT_EQ(secretGet(dataDir_), "tok-123");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The stored file has owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = readFile(path);
  ASSERT_TRUE(raw.has_value());
  // The raw bytes must not contain the token in plain text.
  EXPECT_EQ(raw->find("tok-123"), std::string::npos);

  EXPECT_FALSE(secretSet(dataDir_, ""));  // the empty text leaves the stored token alone
  EXPECT_EQ(secretGet(dataDir_), "tok-123");

  // Dropping the last three bytes leaves a blob that unprotect rejects, so get returns empty.
  ASSERT_FALSE(writeFileAtomic(path, raw->substr(0, raw->size() - 3)));
  EXPECT_EQ(secretGet(dataDir_), "");  // truncated
  ASSERT_FALSE(writeFileAtomic(path, ""));
  EXPECT_EQ(secretGet(dataDir_), "");  // empty

  EXPECT_FALSE(secretSet(dataDir_, "tok-456"));
  testing::TempDir other;
  // Pointing XDG_DATA_HOME elsewhere makes the stored blob undecryptable; restoring it brings the
  // token back.
  testing::setEnv("XDG_DATA_HOME", other.file("data"));
  EXPECT_EQ(secretGet(dataDir_), "");  // another user's key
  testing::setEnv("XDG_DATA_HOME", home_.file("data"));
  EXPECT_EQ(secretGet(dataDir_), "tok-456");

  EXPECT_FALSE(secretDel(dataDir_));
  EXPECT_FALSE(pathExists(path));
  EXPECT_FALSE(secretDel(dataDir_));  // a missing file is fine
}

TEST_F(TokenStoreTest, WhatIsNoTokenFileReadsAsNoTokenAndIsMovedAsideNotOverwritten) {
  std::string path;
  struct Case {
    const char* kind;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      // Perhaps a token blob someone else made: not ours to destroy.
      {"over the cap",
       [&] { ASSERT_FALSE(writeFileAtomic(path, std::string((1 << 20) + 1, 'x'))); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case gets a fresh directory, vd-1 to vd-3, so the .broken file of one case cannot meet
    // the next.
    dataDir_ = home_.file("vd-" + std::to_string(++n));
    ASSERT_FALSE(makeDirs(dataDir_, 0700));
    path = file("hetzner.token");
    c.make();
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // The read runs on its own task with a kHang bound, so a FIFO that blocks an open fails the
    // test instead of hanging it.
    auto got = std::async(std::launch::async, [&] { return secretGet(dataDir_); });
    ASSERT_EQ(got.wait_for(testing::kHang), std::future_status::ready) << "the read waits";
    EXPECT_EQ(got.get(), "");
    EXPECT_FALSE(secretSet(dataDir_, "tok-789"));
    EXPECT_EQ(secretGet(dataDir_), "tok-789");
    struct stat aside;
    ASSERT_EQ(lstat((path + ".broken").c_str(), &aside), 0);
    // The same inode shows the original was renamed, not copied or recreated.
    EXPECT_EQ(aside.st_ino, before.st_ino) << "the original, moved";
    EXPECT_FALSE(secretDel(dataDir_));
    EXPECT_FALSE(pathExists(path));
  }
}

}  // namespace
}  // namespace vd

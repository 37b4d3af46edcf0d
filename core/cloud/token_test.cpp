#include "core/cloud/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/state/datadir_testing.h"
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = readFile(path);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->find("tok-123"), std::string::npos);

  EXPECT_FALSE(secretSet(dataDir_, ""));  // the empty text leaves the stored token alone
  EXPECT_EQ(secretGet(dataDir_), "tok-123");

  ASSERT_FALSE(writeFileAtomic(path, raw->substr(0, raw->size() - 3)));
  EXPECT_EQ(secretGet(dataDir_), "");  // truncated
  ASSERT_FALSE(writeFileAtomic(path, ""));
  EXPECT_EQ(secretGet(dataDir_), "");  // empty

  EXPECT_FALSE(secretSet(dataDir_, "tok-456"));
  testing::TempDir other;
  testing::setEnv("XDG_DATA_HOME", other.file("data"));
  EXPECT_EQ(secretGet(dataDir_), "");  // another user's key
  testing::setEnv("XDG_DATA_HOME", home_.file("data"));
  EXPECT_EQ(secretGet(dataDir_), "tok-456");

  EXPECT_FALSE(secretDel(dataDir_));
  EXPECT_FALSE(pathExists(path));
  EXPECT_FALSE(secretDel(dataDir_));  // a missing file is fine
}

}  // namespace
}  // namespace vd

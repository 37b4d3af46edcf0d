#include "core/cloud/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/state/process.h"
#include "tests/testutil/testutil.h"

namespace vd {
namespace {

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::setEnv("XDG_DATA_HOME", home_.file("data"));
    dataDir = home_.file("vd");
    makeDirs(dataDir, 0700);
  }
  void TearDown() override { dataDir.clear(); }

  testing::TempDir home_;
};

TEST_F(TokenStoreTest, StoresProtectedAndReadsBack) {
  const std::string path = dataFile("hetzner.token");
  EXPECT_EQ(secretGet(), "");  // no file
  secretSet("");
  EXPECT_FALSE(pathExists(path));

  secretSet("tok-123");
  EXPECT_EQ(secretGet(), "tok-123");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = readFile(path);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->find("tok-123"), std::string::npos);

  secretSet("");  // the empty text leaves the stored token alone
  EXPECT_EQ(secretGet(), "tok-123");

  ASSERT_FALSE(writeFileAtomic(path, raw->substr(0, raw->size() - 3)));
  EXPECT_EQ(secretGet(), "");  // truncated
  ASSERT_FALSE(writeFileAtomic(path, ""));
  EXPECT_EQ(secretGet(), "");  // empty

  secretSet("tok-456");
  testing::TempDir other;
  testing::setEnv("XDG_DATA_HOME", other.file("data"));
  EXPECT_EQ(secretGet(), "");  // another user's key
  testing::setEnv("XDG_DATA_HOME", home_.file("data"));
  EXPECT_EQ(secretGet(), "tok-456");

  secretDel();
  EXPECT_FALSE(pathExists(path));
  secretDel();  // a missing file is fine
}

}  // namespace
}  // namespace vd

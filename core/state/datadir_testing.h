#pragma once

// Test fixture: a private data directory and a master key of the test's own,
// so that nothing of the real user's is read or changed.

#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "support/sandbox.h"

namespace vd::testing {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("XDG_DATA_HOME", home_.file("data"));
    dataDir_ = home_.file("vd");
    ASSERT_FALSE(makeDirs(dataDir_, 0700));
  }
  std::string file(const std::string& name) const { return joinPath(dataDir_, name); }

  TempDir home_;
  std::string dataDir_;
};

}  // namespace vd::testing

#pragma once

// Test fixture: a private data directory and a master key of the test's own,
// and no keyring, so that nothing of the real user's is read or changed.

#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/state/keyring.h"
#include "support/sandbox.h"

namespace vd::testing {

// A desktop without a keyring: the master key is a file of the test's own.
class NoKeyring : public KeyVault {
 public:
  VaultLookup lookup() override { return {}; }
  Error store(const Bytes&) override { return errOther("kein Schlüsselbund"); }
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static NoKeyring none;
    setKeyVaultForTesting(&none);
    setEnv("XDG_DATA_HOME", home_.file("data"));
    dataDir_ = home_.file("vd");
    ASSERT_FALSE(makeDirs(dataDir_, 0700));
  }
  std::string file(const std::string& name) const { return joinPath(dataDir_, name); }

  TempDir home_;
  std::string dataDir_;
};

}  // namespace vd::testing

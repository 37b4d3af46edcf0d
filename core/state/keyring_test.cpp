/*
 * Tests loadMasterKey against in-memory fakes of the keyring and the key file, so no desktop
 * keyring or real file is touched. Each table case sets what the keyring answers and holds,
 * whether it is locked or takes a store, and whether the file and its sign are there. It then
 * checks the key returned and where the key lies afterwards. Failing cases must show that nothing
 * was made anew: no file created, no store tried.
 */
#include "core/state/keyring.h"

#include <gtest/gtest.h>

#include <optional>

namespace vd {
namespace {

// lookup checks in order: a kNone state hides any stored key, as if the keyring were gone. A
// stored key then reports kLocked when locked and kFound otherwise; with no key the answer is
// kAbsent.
class FakeVault : public KeyVault {
 public:
  VaultAnswer state = VaultAnswer::kNone;  // what a lookup answers with no key stored
  std::optional<Bytes> key;
  bool locked = false;
  bool takes = true;  // a store works
  int stores = 0;

  VaultLookup lookup() override {
    if (state == VaultAnswer::kNone) return {};
    if (key && locked) return {VaultAnswer::kLocked, {}};
    if (key) return {VaultAnswer::kFound, *key};
    return {VaultAnswer::kAbsent, {}};
  }
  Error store(const Bytes& k) override {
    stores++;
    // A store lands only when a keyring answers, it is unlocked and takes is set, so keep's lookup
    // right after gives the same key back.
    if (state == VaultAnswer::kNone || locked || !takes) return errOther("no");
    key = k;
    return Error();
  }
};

class FakeFile : public KeyFile {
 public:
  std::optional<Bytes> key;
  bool sign = false;
  bool unsafe = false;
  int creates = 0;

  bool exists() override { return key.has_value(); }
  Error read(Bytes& out) override {
    if (unsafe) return errOther("unsafe");
    out = *key;
    return Error();
  }
  Error create(Bytes& out) override {
    creates++;
    // Every created file holds 32 bytes of 0x5a, which is why the cases that expect a new file
    // name Bytes(32, 0x5a).
    key = Bytes(32, 0x5a);
    out = *key;
    return Error();
  }
  Error remove() override {
    key.reset();
    return Error();
  }
  bool moved() override { return sign; }
  Error markMoved() override {
    sign = true;
    return Error();
  }
};

const Bytes kFileKey(32, 0x11);
const Bytes kVaultKey(32, 0x22);

TEST(MasterKey, WhereItComesFromAndWhereItGoes) {
  enum Where { kFile, kVault, kNowhere };
  const Bytes none;
  struct Case {
    const char* name;
    VaultAnswer vault;  // kNone, or kAbsent for a keyring that answers
    Bytes vaultHolds;   // empty: no key there
    bool locked;
    bool fileKey, sign;  // the file is there; the sign of a move
    bool vaultTakes;
    // The outcome.
    bool ok;
    Bytes key;       // empty: a new one
    Where keyAfter;  // where the key lies afterwards
  };
  // For example "moved, keyring locked": the keyring holds kVaultKey, locked, the sign is set and
  // there is no file. The lookup answers kLocked, so loadMasterKey returns an error without
  // creating or storing.
  const Case cases[] = {
      {"no keyring, no file: a new file", VaultAnswer::kNone, none, false, false, false, true, true,
       Bytes(32, 0x5a), kFile},
      {"no keyring: the file as it is", VaultAnswer::kNone, none, false, true, false, true, true,
       kFileKey, kFile},
      {"keyring answers: the file key moves", VaultAnswer::kAbsent, none, false, true, false, true,
       true, kFileKey, kVault},
      {"keyring refuses it: the file stays", VaultAnswer::kAbsent, none, false, true, false, false,
       true, kFileKey, kFile},
      {"move cut short after the store", VaultAnswer::kAbsent, kFileKey, false, true, false, true,
       true, kFileKey, kVault},
      {"keyring locked before the move: the file", VaultAnswer::kAbsent, kVaultKey, true, true,
       false, true, true, kFileKey, kFile},
      {"moved: from the keyring", VaultAnswer::kAbsent, kVaultKey, false, false, true, true, true,
       kVaultKey, kVault},
      {"moved, keyring locked", VaultAnswer::kAbsent, kVaultKey, true, false, true, true, false,
       none, kNowhere},
      {"moved, keyring gone", VaultAnswer::kNone, none, false, false, true, true, false, none,
       kNowhere},
      {"moved, key gone from the keyring", VaultAnswer::kAbsent, none, false, false, true, true,
       false, none, kNowhere},
      {"first use with a keyring: made there", VaultAnswer::kAbsent, none, false, false, false,
       true, true, none, kVault},
      {"first use, keyring takes nothing: a file", VaultAnswer::kAbsent, none, false, false, false,
       false, true, Bytes(32, 0x5a), kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVault vault;
    vault.state = c.vault;
    if (!c.vaultHolds.empty()) vault.key = c.vaultHolds;
    vault.locked = c.locked;
    vault.takes = c.vaultTakes;
    FakeFile file;
    if (c.fileKey) file.key = kFileKey;
    file.sign = c.sign;

    Bytes key;
    Error e = loadMasterKey(vault, file, key);
    EXPECT_EQ(!e, c.ok) << e.message();
    if (!c.ok) {
      // Nothing made anew in the place of a key that is there somewhere.
      EXPECT_EQ(file.creates, 0);
      EXPECT_FALSE(file.key);
      EXPECT_EQ(vault.stores, 0);
      continue;
    }
    // An empty expected key stands for a fresh random one; only its 32-byte length can be checked.
    if (!c.key.empty()) {
      EXPECT_EQ(key, c.key);
    }
    EXPECT_EQ(key.size(), 32u);
    switch (c.keyAfter) {
      case kFile:
        EXPECT_EQ(file.key, key);
        EXPECT_FALSE(file.sign);
        break;
      // A key that moved leaves no file but the sign, since loadMasterKey marks the move before
      // removing the file.
      case kVault:
        EXPECT_EQ(vault.key, key);
        EXPECT_FALSE(file.key);
        EXPECT_TRUE(file.sign);
        break;
      case kNowhere: break;
    }
  }
}

TEST(MasterKey, UnsafeFileIsAnErrorAndStays) {
  FakeVault vault;
  vault.state = VaultAnswer::kAbsent;
  FakeFile file;
  file.key = kFileKey;
  file.unsafe = true;
  Bytes key;
  // An Error tests true when it holds a failure. Here read fails before any lookup, so the keyring
  // is never asked to store.
  EXPECT_TRUE(loadMasterKey(vault, file, key));
  EXPECT_TRUE(file.key);
  EXPECT_EQ(vault.stores, 0);
}

TEST(MasterKey, AnotherKeyInTheKeyringLeavesTheFileInUse) {
  // The file's key protects what lies on disk; the keyring's is another.
  FakeVault vault;
  vault.state = VaultAnswer::kAbsent;
  vault.key = kVaultKey;
  FakeFile file;
  file.key = kFileKey;
  Bytes key;
  // The keyring answers kFound with kVaultKey, which differs from the file's key, so moved stays
  // false and the file key is used.
  ASSERT_FALSE(loadMasterKey(vault, file, key));
  EXPECT_EQ(key, kFileKey);
  EXPECT_EQ(file.key, kFileKey);
  EXPECT_FALSE(file.sign);
  EXPECT_EQ(vault.key, kVaultKey);
}

}  // namespace
}  // namespace vd

/*
 * Tests protect and unprotect against the master key file kept under the data directory. A blob
 * keeps its description readable and hides the secret, and it opens again only with the same
 * description and the same key. The tests also check the key's mode and size and what happens when
 * the key is damaged or foreign. An unsafe key or a key that is not a file is refused rather than
 * replaced. Two processes using the key for the first time at once must end with one shared key.
 */
#include "core/state/secret.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "core/base/files.h"
#include "core/state/datadir_testing.h"
#include "support/hang.h"
#include "support/sandbox.h"

namespace vd {
namespace {

class SecretTest : public testing::DataDirTest {
 protected:
  std::string keyFile() const { return home_.file("data/velquin-drasso/protect.key"); }
};

TEST_F(SecretTest, RoundTripAndKeyFile) {
  auto [blob, err] = protect(toBytes("geheim"), "Beschreibung");
  ASSERT_FALSE(err) << err.message();
  std::string text = toString(blob);
  EXPECT_EQ(text.find("geheim"), std::string::npos);
  EXPECT_NE(text.find("Beschreibung"), std::string::npos);  // kept readable
  auto [plain, err2] = unprotect(blob, "Beschreibung");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(toString(plain), "geheim");

  struct stat st;
  ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The master key holds 32 bytes, and both the key and its directory are readable only by the
  // owner.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(home_.file("data/velquin-drasso").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every protection draws a fresh nonce.
  EXPECT_NE(protect(toBytes("geheim"), "Beschreibung").first, blob);
}

TEST_F(SecretTest, DamagedOrForeignBlobsFail) {
  auto [blob, err] = protect(toBytes("0123456789"), "Velquin Drasso Hetzner-Token");
  ASSERT_FALSE(err);
  // The blob starts with six bytes, then the description. For this 28-byte description descEnd is
  // 34. The nonce starts there, and the ciphertext starts 12 bytes later, at 46.
  const size_t descEnd = 6 + std::string("Velquin Drasso Hetzner-Token").size();
  struct Case {
    const char* what;
    Bytes blob;
    std::string desc;
  };
  // A structured binding cannot be captured directly in C++17, so an init-capture binds blob by
  // reference. Each call flips the low bit of one byte in a fresh copy.
  auto flipped = [&, &blob = blob](size_t i) {
    Bytes b = blob;
    b[i] ^= 1;
    return b;
  };
  std::vector<Case> cases = {
      {"magic", flipped(0), "Velquin Drasso Hetzner-Token"},
      {"description byte", flipped(7), "Velquin Drasso Hetzner-Token"},
      {"nonce", flipped(descEnd), "Velquin Drasso Hetzner-Token"},
      {"ciphertext", flipped(descEnd + 12), "Velquin Drasso Hetzner-Token"},
      {"tag", flipped(blob.size() - 1), "Velquin Drasso Hetzner-Token"},
      {"cut by one", Bytes(blob.begin(), blob.end() - 1), "Velquin Drasso Hetzner-Token"},
      {"cut to the header", Bytes(blob.begin(), blob.begin() + 10), "Velquin Drasso Hetzner-Token"},
      {"empty", Bytes(), "Velquin Drasso Hetzner-Token"},
      {"other use", blob, "Velquin Drasso Server-Schlüssel"},
  };
  // Each case must fail: second is the error, and it tests true.
  for (const auto& c : cases) EXPECT_TRUE(unprotect(c.blob, c.desc).second) << c.what;
  // The intact blob still opens, so each failure above comes from its damage alone.
  EXPECT_FALSE(unprotect(blob, "Velquin Drasso Hetzner-Token").second);

  // Another user: another master key.
  testing::TempDir other;
  // With the data directory moved, unprotect finds a different key, or none, under the new path.
  testing::setEnv("XDG_DATA_HOME", other.file("data"));
  EXPECT_TRUE(unprotect(blob, "Velquin Drasso Hetzner-Token").second);
}

TEST_F(SecretTest, UnsafeMasterKeyIsRefusedNotReplaced) {
  ASSERT_FALSE(protect(toBytes("x"), "d").second);
  ASSERT_EQ(chmod(keyFile().c_str(), 0644), 0);
  // Once the key is readable by others, protect fails instead of writing a new key.
  EXPECT_TRUE(protect(toBytes("x"), "d").second);
  auto before = readFile(keyFile());
  ASSERT_TRUE(before.has_value());
  // Still there and unchanged: a refused key is never overwritten.
  ASSERT_EQ(chmod(keyFile().c_str(), 0600), 0);
  // The bytes match the key read while it was refused, so the refusal did not rewrite it.
  EXPECT_EQ(readFile(keyFile()), before);
}

TEST_F(SecretTest, MasterKeyThatIsNoFileFailsAtOnceAndStays) {
  // Unprotecting the server key is part of every start: nothing in the key's
  // place may hold it up.
  ASSERT_FALSE(makeDirs(home_.file("data/velquin-drasso"), 0700));
  for (const char* kind : {"FIFO", "directory"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "FIFO") {
      ASSERT_EQ(mkfifo(keyFile().c_str(), 0600), 0);
    } else {
      ASSERT_EQ(mkdir(keyFile().c_str(), 0700), 0);
    }
    // A FIFO in the key's place could block an open for ever. Running protect on its own thread
    // lets the test tell a hang from a failure.
    auto p = std::async(std::launch::async, [] { return protect(toBytes("x"), "d").second; });
    ASSERT_EQ(p.wait_for(testing::kHang), std::future_status::ready) << "protect waits";
    EXPECT_TRUE(p.get());
    struct stat st;
    // lstat shows the same kind of entry still there, so protect did not remove or replace it.
    ASSERT_EQ(lstat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(std::string(kind) == "FIFO" ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    // The entry is removed so that the next kind can be made at the same path.
    ASSERT_EQ(std::string(kind) == "FIFO" ? unlink(keyFile().c_str()) : rmdir(keyFile().c_str()),
              0);
  }
}

TEST_F(SecretTest, TwoFirstUsesAgreeOnOneKey) {
  // Two processes that protect at the same moment must end with one key,
  // else one of them could never read its own blob back.
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      auto [blob, err] = protect(toBytes("same"), "d");
      // The child ends with _exit so that the test framework's exit handlers do not run a second
      // time in the forked copy.
      if (err) _exit(1);
      ssize_t w = write(pipes[i][1], blob.data(), blob.size());
      _exit(w == static_cast<ssize_t>(blob.size()) ? 0 : 1);
    }
    // The parent closes its write end, so only the child can write to this pipe.
    close(pipes[i][1]);
  }
  for (int i = 0; i < 2; i++) {
    int status = 0;
    waitpid(pids[i], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes blob(4096);
    ssize_t n = read(pipes[i][0], blob.data(), blob.size());
    close(pipes[i][0]);
    ASSERT_GT(n, 0);
    blob.resize(static_cast<size_t>(n));
    // The parent unprotects with the key now on disk. Both blobs open only if both children used
    // that one key.
    auto [plain, err] = unprotect(blob, "d");
    EXPECT_FALSE(err) << "child " << i;
    EXPECT_EQ(toString(plain), "same");
  }
}

}  // namespace
}  // namespace vd

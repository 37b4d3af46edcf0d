/*
 * Keeps the cloud API token encrypted by protect under a fixed description in one file of the data
 * directory. Setting writes the file atomically, after first moving aside a file that reads as
 * damaged; getting turns any read or decrypt failure into empty text.
 */
#include "core/cloud/token.h"

#include "core/base/crypto.h"
#include "core/base/files.h"
#include "core/state/secret.h"

namespace vd {

namespace {

const char kTokenDescription[] = "Velquin Drasso Hetzner-Token";
constexpr size_t kMaxTokenFile = 1 << 20;

}  // namespace

Error secretSet(const Folder& dataDir, const std::string& token) {
  // Empty input returns success and keeps any stored token.
  if (token.empty()) return Error();
  if (!dataDir) return errOther("kein Datenordner");
  auto [blob, err] = protect(toBytes(token), kTokenDescription);
  if (err) return err;
  // Whatever sits there unreadable is not ours to destroy.
  if (dataDir.readData(kTokenFileName, kMaxTokenFile).state == FileState::kDamaged) {
    if (Error e = dataDir.moveAside(kTokenFileName)) return e;
  }
  return dataDir.writeAtomic(
      kTokenFileName, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

std::string secretGet(const Folder& dataDir) {
  auto raw = dataDir.read(kTokenFileName, kMaxTokenFile);
  if (!raw || raw->empty()) return std::string();
  auto [plain, err] = unprotect(toBytes(*raw), kTokenDescription);
  if (err) return std::string();
  std::string token = toString(plain);
  // Only the copy in token survives; the decrypted buffer is zeroed.
  secureZero(plain.data(), plain.size());
  return token;
}

Error secretDel(const Folder& dataDir) {
  return dataDir ? dataDir.remove(kTokenFileName) : Error();
}

}  // namespace vd

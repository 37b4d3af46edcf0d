#include "core/cloud/token.h"

#include "core/base/crypto.h"
#include "core/base/files.h"
#include "core/state/secret.h"

namespace vd {

namespace {

const char kTokenDescription[] = "Velquin Drasso Hetzner-Token";
constexpr size_t kMaxTokenFile = 1 << 20;

std::string tokenFile(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : joinPath(dataDir, kTokenFileName);
}

}  // namespace

Error secretSet(const std::string& dataDir, const std::string& token) {
  if (token.empty()) return Error();
  std::string path = tokenFile(dataDir);
  if (path.empty()) return errOther("kein Datenordner");
  auto [blob, err] = protect(toBytes(token), kTokenDescription);
  if (err) return err;
  // Whatever sits there unreadable is not ours to destroy.
  if (readDataFile(path, kMaxTokenFile).state == FileState::kDamaged) {
    if (Error e = moveAside(path)) return e;
  }
  return writeFileAtomic(path,
                         std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

std::string secretGet(const std::string& dataDir) {
  auto raw = readFile(tokenFile(dataDir), kMaxTokenFile);
  if (!raw || raw->empty()) return std::string();
  auto [plain, err] = unprotect(toBytes(*raw), kTokenDescription);
  if (err) return std::string();
  std::string token = toString(plain);
  secureZero(plain.data(), plain.size());
  return token;
}

Error secretDel(const std::string& dataDir) {
  std::string path = tokenFile(dataDir);
  return path.empty() ? Error() : removeFile(path);
}

}  // namespace vd

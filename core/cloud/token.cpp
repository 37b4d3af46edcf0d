#include "core/cloud/token.h"

#include "core/base/crypto.h"
#include "core/base/files.h"
#include "core/state/process.h"
#include "core/state/secret.h"

namespace vd {

namespace {
const char kTokenDescription[] = "Velquin Drasso Hetzner-Token";
}

void secretSet(const std::string& token) {
  if (token.empty()) return;
  auto [blob, err] = protect(toBytes(token), kTokenDescription);
  if (err) return;
  std::string path = dataFile(kTokenFileName);
  if (path.empty()) return;
  writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

std::string secretGet() {
  auto raw = readFile(dataFile(kTokenFileName), 1 << 20);
  if (!raw || raw->empty()) return std::string();
  auto [plain, err] = unprotect(toBytes(*raw), kTokenDescription);
  if (err) return std::string();
  std::string token = toString(plain);
  secureZero(plain.data(), plain.size());
  return token;
}

void secretDel() { removeFile(dataFile(kTokenFileName)); }

}  // namespace vd

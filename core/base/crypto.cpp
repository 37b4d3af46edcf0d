/*
 * Wraps OpenSSL for random bytes, SHA-256 digests and memory wiping; the vector form of
 * randomBytes fills its buffer through the pointer form.
 */
#include "core/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "core/base/encoding.h"

namespace vd {

bool randomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are filled in slices of at most INT_MAX
    // bytes.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

Result<Bytes> randomBytes(size_t n) {
  Bytes b(n);
  if (!randomBytes(b.data(), n)) return {Bytes(), errOther("keine Zufallszahlen")};
  return {std::move(b), Error()};
}

Bytes sha256(const uint8_t* p, size_t n) {
  Bytes out(32);
  unsigned int len = 32;
  EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256Hex(const uint8_t* p, size_t n) { return hexEncode(sha256(p, n)); }

void secureZero(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace vd

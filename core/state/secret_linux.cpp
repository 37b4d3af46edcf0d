#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/owned.h"
#include "core/state/keyring.h"
#include "core/state/secret.h"
#include "core/sync/mutex.h"

// The blob: "VDP1" | u16 description length | description | 12-byte nonce |
// AES-256-GCM ciphertext | 16-byte tag. Everything before the nonce is
// authenticated as additional data. The key is derived with HKDF-SHA256 from a
// per-user master key, with the machine id and the user id in the derivation,
// so a copied data directory (or a copied master key) is useless to another
// user or machine. The master key lies in the desktop's keyring (unlocked by
// the login) where one answers, else in a file outside the data directory.

namespace vd {

namespace {

using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

const char kMagic[4] = {'V', 'D', 'P', '1'};
const char kSalt[] = "velquin-drasso-protect-v1";
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

std::string masterKeyDir() {
  std::string base = getEnv("XDG_DATA_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = getEnv("HOME");
    if (home.empty()) return std::string();
    base = joinPath(home, ".local/share");
  }
  return joinPath(base, "velquin-drasso");
}

Error readKeyFile(const std::string& path, uint8_t out[kKeyLen]) {
  // O_NONBLOCK: a FIFO in its place must not hold up the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errFromErrno(errno, "open");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return errFromErrno(errno, "stat");
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyLen)) {
    ::close(fd);
    return errOther("Schlüsseldatei ist nicht sicher");
  }
  size_t got = 0;
  while (got < kKeyLen) {
    ssize_t r = ::read(fd, out + got, kKeyLen - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != kKeyLen) return errOther("Schlüsseldatei ist unvollständig");
  return Error();
}

// The master key file protect.key, and protect.key-moved, the sign that the
// key moved into the keyring.
class MasterKeyFile : public KeyFile {
 public:
  explicit MasterKeyFile(std::string dir)
      : dir_(std::move(dir)), path_(joinPath(dir_, "protect.key")), sign_(path_ + "-moved") {}

  bool exists() override { return pathExists(path_); }

  Error read(Bytes& out) override {
    out.assign(kKeyLen, 0);
    return readKeyFile(path_, out.data());
  }

  // Two processes that start at once end up with the same key: the new key
  // is written under a private name and linked into place, and the loser of
  // the race reads the winner's file.
  Error create(Bytes& out) override {
    out.assign(kKeyLen, 0);
    Error e = readKeyFile(path_, out.data());
    if (!e) return e;
    // There: never replaced. Another process may have linked its new key
    // into place since the read, so it is read once more.
    if (pathExists(path_)) return readKeyFile(path_, out.data());

    if (Error d = makeDirs(dir_, 0700)) return d;
    uint8_t fresh[kKeyLen];
    auto [tag, rerr] = randomBytes(4);
    if (!randomBytes(fresh, kKeyLen) || rerr) return errOther("keine Zufallszahlen");
    std::string tmp = path_ + ".new." + std::to_string(getpid()) + "." + hexEncode(tag);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errFromErrno(errno, "open");
    bool ok = ::write(fd, fresh, kKeyLen) == static_cast<ssize_t>(kKeyLen) && fsync(fd) == 0;
    ::close(fd);
    secureZero(fresh, kKeyLen);
    if (!ok) {
      ::unlink(tmp.c_str());
      return errOther("Schlüsseldatei konnte nicht geschrieben werden");
    }
    int rc = ::link(tmp.c_str(), path_.c_str());
    int linkErr = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && linkErr != EEXIST) return errFromErrno(linkErr, "link");
    return readKeyFile(path_, out.data());
  }

  Error remove() override { return removeFile(path_); }
  bool moved() override { return pathExists(sign_); }
  Error markMoved() override {
    if (moved()) return Error();
    if (Error d = makeDirs(dir_, 0700)) return d;
    return writeFileAtomic(sign_, "Secret Service\n");
  }

 private:
  const std::string dir_, path_, sign_;
};

// The master key, from the keyring or the file. A key from the keyring is
// kept for the process, so that the keyring is asked once and not at every
// use; the file is read each time, as its checks must hold at every use.
Error masterKey(uint8_t out[kKeyLen]) {
  static Mutex mu;
  static std::string cachedDir GUARDED_BY(mu);
  static Bytes cached GUARDED_BY(mu);
  MutexLock lock(mu);
  std::string dir = masterKeyDir();
  if (dir.empty()) return errOther("kein Benutzerordner");
  if (cached.size() != kKeyLen || cachedDir != dir) {
    MasterKeyFile file(dir);
    Bytes key;
    if (Error e = loadMasterKey(desktopKeyVault(), file, key)) return e;
    if (key.size() != kKeyLen) return errOther("Schlüssel hat die falsche Länge");
    std::memcpy(out, key.data(), kKeyLen);
    if (!file.exists()) {
      secureZero(cached.data(), cached.size());
      cached = key;
      cachedDir = dir;
    }
    secureZero(key.data(), key.size());
    return Error();
  }
  std::memcpy(out, cached.data(), kKeyLen);
  return Error();
}

Error deriveKey(uint8_t out[kKeyLen]) {
  uint8_t master[kKeyLen];
  if (Error e = masterKey(master)) return e;
  std::string info;
  if (auto mid = readFile("/etc/machine-id", 4096)) info = std::string(trimSpace(*mid));
  info += ":" + std::to_string(currentUid());

  Error result;
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> owned(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  EVP_PKEY_CTX* pctx = owned.get();
  size_t outLen = kKeyLen;
  if (!pctx || EVP_PKEY_derive_init(pctx) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(pctx, reinterpret_cast<const unsigned char*>(kSalt),
                                  static_cast<int>(sizeof kSalt - 1)) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(pctx, master, static_cast<int>(kKeyLen)) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(pctx, out, &outLen) <= 0 || outLen != kKeyLen) {
    result = errOther("Schlüsselableitung fehlgeschlagen");
  }
  secureZero(master, kKeyLen);
  return result;
}

}  // namespace

Result<Bytes> protect(const Bytes& data, std::string_view description) {
  if (description.size() > 0xffff) return {Bytes(), errOther("Beschreibung zu lang")};
  uint8_t key[kKeyLen];
  if (Error e = deriveKey(key)) return {Bytes(), e};

  Bytes blob;
  blob.insert(blob.end(), kMagic, kMagic + 4);
  blob.push_back(static_cast<uint8_t>(description.size() >> 8));
  blob.push_back(static_cast<uint8_t>(description.size()));
  blob.insert(blob.end(), description.begin(), description.end());
  size_t aadLen = blob.size();
  // A nonce used twice with one key gives the key stream away.
  auto [nonce, nerr] = randomBytes(kNonceLen);
  if (nerr) return {Bytes(), nerr};
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  size_t ctOff = blob.size();
  blob.resize(ctOff + data.size() + kTagLen);

  Error result;
  CipherCtxPtr owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* c = owned.get();
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, blob.data(), static_cast<int>(aadLen)) != 1 ||
      (!data.empty() && EVP_EncryptUpdate(c, blob.data() + ctOff, &len, data.data(),
                                          static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(c, blob.data() + ctOff + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, blob.data() + ctOff + data.size()) !=
          1) {
    result = errOther("Verschlüsselung fehlgeschlagen");
  }
  secureZero(key, kKeyLen);
  if (result) return {Bytes(), result};
  return {std::move(blob), Error()};
}

Result<Bytes> unprotect(const Bytes& blob, std::string_view expected) {
  Error bad = errOther("Daten können nicht entschlüsselt werden");
  if (blob.size() < 6 + kNonceLen + kTagLen || std::memcmp(blob.data(), kMagic, 4) != 0)
    return {Bytes(), bad};
  size_t descLen = size_t(blob[4]) << 8 | blob[5];
  size_t aadLen = 6 + descLen;
  if (blob.size() < aadLen + kNonceLen + kTagLen) return {Bytes(), bad};
  std::string_view desc(reinterpret_cast<const char*>(blob.data() + 6), descLen);
  if (desc != expected) return {Bytes(), bad};
  const uint8_t* nonce = blob.data() + aadLen;
  const uint8_t* ct = nonce + kNonceLen;
  size_t ctLen = blob.size() - aadLen - kNonceLen - kTagLen;
  const uint8_t* tag = ct + ctLen;

  uint8_t key[kKeyLen];
  if (Error e = deriveKey(key)) return {Bytes(), e};
  Bytes out(ctLen);
  bool ok = false;
  CipherCtxPtr owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* c = owned.get();
  int len = 0;
  if (c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, key, nonce) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &len, blob.data(), static_cast<int>(aadLen)) == 1 &&
      (ctLen == 0 || EVP_DecryptUpdate(c, out.data(), &len, ct, static_cast<int>(ctLen)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<uint8_t*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(c, out.data() + ctLen, &len) == 1) {
    ok = true;
  }
  secureZero(key, kKeyLen);
  if (!ok) {
    secureZero(out.data(), out.size());
    return {Bytes(), bad};
  }
  return {std::move(out), Error()};
}

}  // namespace vd

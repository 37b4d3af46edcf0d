#include "core/state/keyring.h"

#include "core/base/crypto.h"

namespace vd {

namespace {

constexpr size_t kKeyLen = 32;

// Stores the key and reads it back: only a key the keyring gives back the
// same counts as kept there.
bool keep(KeyVault& vault, const Bytes& key) {
  if (vault.store(key)) return false;
  VaultLookup again = vault.lookup();
  bool same = again.answer == VaultAnswer::kFound && again.key == key;
  secureZero(again.key.data(), again.key.size());
  return same;
}

}  // namespace

Error loadMasterKey(KeyVault& vault, KeyFile& file, Bytes& out) {
  if (file.exists()) {
    if (Error e = file.read(out)) return e;
    VaultLookup v = vault.lookup();
    bool moved = false;
    if (v.answer == VaultAnswer::kFound) {
      // A move cut short after the store; another key in the keyring is not
      // the one that protects what lies on disk, so the file stays.
      moved = v.key == out;
    } else if (v.answer == VaultAnswer::kAbsent) {
      moved = keep(vault, out);
    }
    secureZero(v.key.data(), v.key.size());
    // The sign goes first: a file gone without it would make the next start
    // take a keyring that does not answer for a fresh one.
    if (moved && !file.markMoved()) (void)file.remove();
    return Error();
  }
  VaultLookup v = vault.lookup();
  switch (v.answer) {
    case VaultAnswer::kFound:
      if (v.key.size() != kKeyLen) return errOther("der Schlüssel im Schlüsselbund ist beschädigt");
      out = std::move(v.key);
      (void)file.markMoved();
      return Error();
    case VaultAnswer::kLocked: return errOther("der Schlüsselbund ist gesperrt");
    case VaultAnswer::kNone:
      if (file.moved()) return errOther("der Schlüsselbund antwortet nicht");
      return file.create(out);
    case VaultAnswer::kAbsent: break;
  }
  if (file.moved()) return errOther("der Schlüssel fehlt im Schlüsselbund");
  auto [fresh, err] = randomBytes(kKeyLen);
  if (err) return err;
  if (keep(vault, fresh)) {
    (void)file.markMoved();
    out = std::move(fresh);
    return Error();
  }
  secureZero(fresh.data(), fresh.size());
  // A keyring that cannot take it (no default keyring, a locked one): the
  // file, as without a keyring; it moves later.
  return file.create(out);
}

}  // namespace vd

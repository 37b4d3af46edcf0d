#pragma once

#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace vd {

// The desktop's keyring (the Secret Service of gnome-keyring or KWallet),
// which the user's login unlocks: where the master key of the key protection
// is kept when one answers. Nothing here ever prompts or unlocks.

enum class VaultAnswer {
  kNone,    // no keyring answers (no session bus, none running, no answer in time)
  kLocked,  // the key is there but locked
  kAbsent,  // the keyring answers and holds no key
  kFound,
};
struct VaultLookup {
  VaultAnswer answer = VaultAnswer::kNone;
  Bytes key;  // kFound
};

class KeyVault {
 public:
  virtual ~KeyVault() = default;
  virtual VaultLookup lookup() = 0;
  // Fails where storing would need a prompt (no default keyring, or a
  // locked one).
  virtual Error store(const Bytes& key) = 0;
};

// The session's Secret Service.
KeyVault& desktopKeyVault();
// For tests only: the vault that desktopKeyVault gives from now on (null:
// the session's). Set before any thread uses it.
void setKeyVaultForTesting(KeyVault* vault);

// The master key as a file of its own, outside the data directory, as kept
// where no keyring answers; with the sign left behind once it moved into the
// keyring.
class KeyFile {
 public:
  virtual ~KeyFile() = default;
  virtual bool exists() = 0;
  // Fails when the file is not safe (another owner, readable by others, the
  // wrong size).
  virtual Error read(Bytes& out) = 0;
  // Makes a new random key file, or reads the one another process made at
  // the same time.
  virtual Error create(Bytes& out) = 0;
  virtual Error remove() = 0;
  virtual bool moved() = 0;
  virtual Error markMoved() = 0;
};

// The master key: the keyring's where it answers, the file's where none does.
// A file key moves into the keyring once the keyring holds it and gives it
// back the same; until then the file stays and is used. A key that moved and
// cannot be had now (keyring locked or gone) is an error: nothing is made
// anew in its place.
Error loadMasterKey(KeyVault& vault, KeyFile& file, Bytes& out);

}  // namespace vd

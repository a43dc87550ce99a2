// Checking detached OpenPGP signatures against an armored public key ring.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrSignatureInvalid = base::Error::New("openpgp: invalid signature");
inline const base::Error ErrSigningKeyNotFound = base::Error::New("openpgp: signing key not found");

// The key that made a signature: its primary key and user ids.
struct Entity {
  std::string PrimaryKeyFingerprint;  // upper-case hexadecimal
  std::string PrimaryKeyID;
  std::vector<std::string> Identities;
};

// Checks `signature` (armored, detached) over `data` against the keys of
// `keyring` (armored public keys).
base::Result<Entity> CheckArmoredDetachedSignature(std::string_view keyring, std::string_view signature,
                                                   std::span<const std::byte> data);

// Signs `data` with the first signing key of `secret_key` (armored secret
// keys, unlocked with `passphrase` when protected): an armored, detached
// signature.
base::Result<std::string> SignArmoredDetached(std::string_view secret_key, const std::string& passphrase,
                                              std::span<const std::byte> data);

}  // namespace gitengine::plumbing::object

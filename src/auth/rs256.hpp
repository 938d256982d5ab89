// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) over OpenSSL 3 EVP, with the public
// key built from a key set's modulus and exponent. The algorithm is fixed
// here: nothing a token says chooses it.
#pragma once

#include "auth/id_token.hpp"
#include "common/expected.hpp"

#include <memory>
#include <string_view>

namespace zx::auth {

class RsaPublicKey {
 public:
  // From an RSA key of a key set (`kty` "RSA", base64url `n` and `e`).
  static Expected<RsaPublicKey> from_jwk(const Jwk& key);

  // True when `signature` (raw bytes) is this key's RS256 signature of `data`.
  bool verify(std::string_view data, std::string_view signature) const;

  // The modulus length in bytes (the length of every valid signature).
  std::size_t size() const;

 private:
  struct Key;
  std::shared_ptr<Key> key_;
};

}  // namespace zx::auth

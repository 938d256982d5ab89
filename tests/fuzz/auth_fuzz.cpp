// Fuzz target for what sign-in reads from outside: sign-in links, the
// parts, header and claims of ID tokens, key sets, and the verification of
// a token against a fixed public key (which no input may pass: nobody here
// holds its private half). The first byte picks the parser; the rest is its
// input.
#include "auth/cache.hpp"
#include "auth/id_token.hpp"
#include "auth/rs256.hpp"
#include "auth/verify.hpp"
#include "common/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const zx::auth::RsaPublicKey& fixed_key() {
  static const zx::auth::RsaPublicKey key = [] {
    zx::auth::Jwk jwk;
    jwk.kid = "fuzz";
    jwk.kty = "RSA";
    jwk.e = "AQAB";
    jwk.n =
        "yd9cF2QX-m1KcqVB2hsqpX--1vX3MlS4DHXOPTP5v8o8p613iDU00JmB6MU-8BPiUX8jTrPIygN1ZpCdk3TryOfhoG33WN5Epiyl1nHRyU2n"
        "wiHpVaGS5yI4VdaQB05F8xJdaeHsydZZ8LSkTGt_G6XvnkaDBZ89mk2p5feuba9wHzh268zugpqGJi-B0SK0i60bv9jNOEkpfX_4NBsHEAgz"
        "rRVxRdWqc5D30Qp7vyU7fAE8mZUBu_qW5SHS6b0dHlAeYRFqc86TjwojX03JohahaVIHakozlZ5nuwdZYfjS0We235azaARUfLF37_rQusev"
        "u6jgMzzgtn2-thqJ4Q";
    auto k = zx::auth::RsaPublicKey::from_jwk(jwk);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {  // a sign-in link
      const auto token = zx::auth::parse_id_token_from_url(text);
      if (token && token->size() > text.size()) std::abort();
      break;
    }
    case 1: {  // a token's header and claims
      (void)zx::auth::decode_header(text);
      if (const auto parts = zx::auth::split_token(text)) {
        if (parts->signing_input.size() + parts->signature.size() + 1 != text.size()) std::abort();
        if (const auto payload = zx::auth::base64url_decode(parts->payload)) (void)zx::auth::parse_claims(*payload);
      }
      break;
    }
    case 2: {  // a key set, and a public key from each of its keys
      if (const auto keys = zx::auth::parse_key_set(text)) {
        for (const auto& k : *keys) (void)zx::auth::RsaPublicKey::from_jwk(k);
      }
      break;
    }
    case 3: {  // a whole token against a key nobody can sign with
      zx::auth::Expectations expect{"https://issuer.test/p", "p", 1'700'000'000};
      if (zx::auth::verify_token(text, fixed_key(), expect).ok()) std::abort();
      break;
    }
    case 4: {  // base64url is canonical both ways, and a cache file's text
      if (const auto bytes = zx::auth::base64url_decode(text)) {
        if (zx::auth::base64url_encode(*bytes) != text) std::abort();
      }
      if (const auto rec = zx::auth::parse_cache(std::string(text))) {
        const auto again = zx::auth::serialise_cache(*rec);
        if (again && !zx::auth::parse_cache(*again)) std::abort();
      }
      break;
    }
  }
  return 0;
}

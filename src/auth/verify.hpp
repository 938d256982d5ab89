// Verification of an ID token once its key is known: RS256 only, the
// signature, the issuer, the audience and the expiry with its leeway.
#pragma once

#include "auth/id_token.hpp"
#include "auth/rs256.hpp"
#include "common/expected.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zx::auth {

// A token whose expiry lies more than this many seconds in the past is refused.
inline constexpr std::uint64_t kExpiryLeewaySeconds = 60;

struct Expectations {
  std::string issuer;    // `iss` must equal it
  std::string audience;  // `aud` must contain it
  std::uint64_t now = 0;  // seconds since 1970
};

// The token's claims when it is sound; the failure's text otherwise. The
// header must name RS256, but only to refuse other algorithms: the signature
// is checked as RS256 with `key` whatever the header says. `nbf` and `nonce`
// are not examined here.
Expected<Claims> verify_token(std::string_view token, const RsaPublicKey& key, const Expectations& expect);

// Seconds since 1970 now (0 before 1970).
std::uint64_t unix_now();

}  // namespace zx::auth

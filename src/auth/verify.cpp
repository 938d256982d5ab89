/*
 * Returns a token's claims once its form, signature and claims have passed in turn; the first
 * failure ends the check with its text. The payload is decoded only after the signature matched,
 * so wrongly signed claims are never examined. Time comes in through `expect.now`, in unix_now's
 * unit.
 */
#include "auth/verify.hpp"

#include <algorithm>
#include <chrono>

namespace zx::auth {

Expected<Claims> verify_token(std::string_view token, const RsaPublicKey& key, const Expectations& expect) {
  const auto parts = split_token(token);
  if (!parts) return Unexpected{"the token does not have three parts"};
  const auto header = decode_header(token);
  if (!header) return Unexpected{header.error()};
  if (header->alg != "RS256") return Unexpected{"the token's algorithm is not RS256"};
  const auto signature = base64url_decode(parts->signature);
  if (!signature) return Unexpected{"the signature is not base64url"};
  if (!key.verify(parts->signing_input, *signature)) return Unexpected{"the signature does not match"};
  const auto payload = base64url_decode(parts->payload);
  if (!payload) return Unexpected{"the claims are not base64url"};
  auto claims = parse_claims(*payload);
  if (!claims) return claims;
  if (!claims->iss || *claims->iss != expect.issuer) return Unexpected{"the issuer is not the sign-in service"};
  if (std::find(claims->aud.begin(), claims->aud.end(), expect.audience) == claims->aud.end()) {
    return Unexpected{"the audience is not this application"};
  }
  // The first comparison keeps the unsigned subtraction from wrapping while `exp` is still ahead.
  // With `exp` 1000, a `now` of 1060 passes and 1061 is refused.
  if (claims->exp < expect.now && expect.now - claims->exp > kExpiryLeewaySeconds) {
    return Unexpected{"the token has expired"};
  }
  return claims;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace zx::auth

// The text side of ID-token sign-in, free of network and crypto so it can be
// tested and fuzzed alone: the token out of a sign-in link, base64url, the
// parts of a compact JSON Web Token, its claims, and the key set.
#pragma once

#include "common/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::auth {

// The value of the first "id_token" query parameter of a sign-in link,
// percent-decoded ("+" stays "+"; the raw value when the decoded bytes are
// not UTF-8). The query runs from the first "?" to the next "?" or the end;
// "#" is part of it. A first "id_token" pair without "=" ends the search
// with none.
std::optional<std::string> parse_id_token_from_url(std::string_view url);

// Unpadded base64url (RFC 7515); nullopt on any other character, on padding
// and on a length that cannot come from whole bytes.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// A compact token split at its two dots. `signing_input` is the header and
// payload with the dot between them, the bytes the signature covers.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;
};
std::optional<TokenParts> split_token(std::string_view token);

// The header's fields this application reads.
struct TokenHeader {
  std::string alg;
  std::optional<std::string> kid;
};
// The header decoded from the token's first part: the text of the failure
// (not three parts, not base64url, not a JSON object, `alg` missing or not a
// text, `kid` not a text) otherwise.
Expected<TokenHeader> decode_header(std::string_view token);

// The claims read from a verified token; other claims are ignored.
struct Claims {
  std::string sub;
  std::uint64_t exp = 0;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> nonce;
  std::optional<std::string> iss;
  std::vector<std::string> aud;  // a single audience becomes one entry
};
// The payload's claims: `sub` (text) and `exp` (unsigned integer) required;
// `name`, `email`, `nonce`, `iss` texts when present (null counts as
// absent); `aud` a text or a list of texts. The failure's text otherwise.
Expected<Claims> parse_claims(std::string_view payload_json);

// One public key of a key set as published.
struct Jwk {
  std::optional<std::string> kid;
  std::optional<std::string> kty;
  std::optional<std::string> n;  // base64url modulus, RSA
  std::optional<std::string> e;  // base64url exponent, RSA
};
// A JSON Web Key Set: an object whose `keys` array holds key objects.
Expected<std::vector<Jwk>> parse_key_set(std::string_view body);
// The first key whose `kid` equals `kid`.
std::optional<Jwk> select_key(const std::vector<Jwk>& keys, const std::string& kid);

}  // namespace zx::auth

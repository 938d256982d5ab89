/*
 * Turns text from links, tokens and key sets into typed values, reporting bad input through an
 * empty optional or an error text instead of an exception. decode_header chains split_token,
 * base64url_decode and the JSON parser, while parse_claims and parse_key_set start from JSON text
 * that is already decoded. Nothing is kept between calls. The views in TokenParts point into the
 * caller's token, which must outlive them.
 */
#include "auth/id_token.hpp"

#include "common/encoding.hpp"
#include "common/text.hpp"

#include <array>

namespace zx::auth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by the unsigned byte value; -1 marks bytes outside the alphabet, "=" included, while "A"
// gives 0 and "_" gives 63.
constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return t;
}
constexpr auto kDecode = decode_table();

// A JSON value out of text; nullopt when it is not JSON.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A text member: absent and null give nullopt; another kind is an error.
bool optional_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("`") + key + "` is not a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<std::string> parse_id_token_from_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  // A link ending in "?x=1&id_token=T?y=2" is searched as "x=1&id_token=T", so the second "?" does
  // not become part of the token.
  if (const auto second = query.find('?'); second != std::string_view::npos) query = query.substr(0, second);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Without "=", eq is npos and substr yields the whole pair, so a bare "id_token" matches too
    // and reaches the check below.
    if (pair.substr(0, eq) == "id_token") {
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view raw = pair.substr(eq + 1);
      std::string decoded = percent_decode(raw);  // "+" stays as it is
      if (!is_valid_utf8(decoded)) return std::string(raw);
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

// Gathers six bits a character and emits a byte whenever eight are there: "TWE" gives 18 bits, the
// bytes "M" and "a", with two zero bits left over. "TWF" would leave 01 and is refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  // 4n+1 characters cannot come from whole bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already emitted are shifted out at the top of acc; that loses nothing, as only the low
    // `bits` bits are still needed.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Zero bits fill the last group, as base64url_decode demands: the byte "M" gives "T" and leaves
  // 01, which becomes 010000, "Q".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<TokenParts> split_token(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  // "a.b.c" splits, "a.b" and "a.b.c.d" do not. Empty parts pass, so ".." gives three empty views;
  // decode_header then fails on the empty JSON text.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  TokenParts p;
  p.header = token.substr(0, a);
  p.payload = token.substr(a + 1, b - a - 1);
  p.signature = token.substr(b + 1);
  p.signing_input = token.substr(0, b);
  return p;
}

Expected<TokenHeader> decode_header(std::string_view token) {
  const auto parts = split_token(token);
  if (!parts) return Unexpected{"the token does not have three parts"};
  const auto bytes = base64url_decode(parts->header);
  if (!bytes) return Unexpected{"the header is not base64url"};
  const auto j = parse_json(*bytes);
  if (!j || !j->is_object()) return Unexpected{"the header is not a JSON object"};
  TokenHeader h;
  auto alg = j->find("alg");
  if (alg == j->end() || !alg->is_string()) return Unexpected{"the header has no algorithm"};
  h.alg = alg->get<std::string>();
  std::string error;
  if (!optional_text(*j, "kid", h.kid, error)) return Unexpected{error};
  return h;
}

Expected<Claims> parse_claims(std::string_view payload_json) {
  const auto j = parse_json(payload_json);
  if (!j || !j->is_object()) return Unexpected{"the claims are not a JSON object"};
  Claims c;
  auto sub = j->find("sub");
  if (sub == j->end() || !sub->is_string()) return Unexpected{"missing required claim `sub`"};
  c.sub = sub->get<std::string>();
  auto exp = j->find("exp");
  if (exp == j->end()) return Unexpected{"missing required claim `exp`"};
  // The parser stores plain digits as unsigned; the second half admits a signed integer that is
  // not negative, such as -0. 1700000000 passes, while -1, 1.5 and a number too large for 64 bits,
  // which is parsed as floating point, are refused.
  if (!exp->is_number_unsigned() && !(exp->is_number_integer() && exp->get<std::int64_t>() >= 0)) {
    return Unexpected{"`exp` is not a whole number of seconds"};
  }
  c.exp = exp->get<std::uint64_t>();
  std::string error;
  if (!optional_text(*j, "name", c.name, error) || !optional_text(*j, "email", c.email, error) ||
      !optional_text(*j, "nonce", c.nonce, error) || !optional_text(*j, "iss", c.iss, error)) {
    return Unexpected{error};
  }
  // A missing or null `aud` leaves the list empty and is no error here; judging the audience is
  // left to the caller.
  if (auto aud = j->find("aud"); aud != j->end() && !aud->is_null()) {
    if (aud->is_string()) {
      c.aud.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return Unexpected{"`aud` holds a value that is not a text"};
        c.aud.push_back(a.get<std::string>());
      }
    } else {
      return Unexpected{"`aud` is not a text or a list of texts"};
    }
  }
  return c;
}

Expected<std::vector<Jwk>> parse_key_set(std::string_view body) {
  const auto j = parse_json(body);
  if (!j || !j->is_object()) return Unexpected{"the key set is not a JSON object"};
  auto keys = j->find("keys");
  if (keys == j->end() || !keys->is_array()) return Unexpected{"the key set has no `keys` list"};
  std::vector<Jwk> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) return Unexpected{"a key of the set is not a JSON object"};
    Jwk key;
    std::string error;
    // One member of the wrong kind rejects the whole set, but an absent one passes:
    // RsaPublicKey::from_jwk checks that the numbers are there, and only for the key picked.
    if (!optional_text(k, "kid", key.kid, error) || !optional_text(k, "kty", key.kty, error) ||
        !optional_text(k, "n", key.n, error) || !optional_text(k, "e", key.e, error)) {
      return Unexpected{"a key of the set is malformed: " + error};
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Returns a copy, so the result may outlive the vector. Keys without a `kid` are passed over, even
// when the wanted text is empty.
std::optional<Jwk> select_key(const std::vector<Jwk>& keys, const std::string& kid) {
  for (const auto& k : keys) {
    if (k.kid && *k.kid == kid) return k;
  }
  return std::nullopt;
}

}  // namespace zx::auth

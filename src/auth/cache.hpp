// auth_cache.json: the last verified sign-in, kept across restarts in the
// application data folder. Pretty-printed JSON (two-space indentation, no
// line break after the closing brace) with the keys uid, email, verified_at,
// id_token, id_token_exp, name in that order. The file holds a credential:
// it is written owner-only (0600) and replaced atomically.
#pragma once

#include "auth/states.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zx::auth {

inline constexpr const char* kCacheFileName = "auth_cache.json";

struct AuthCache {
  std::string uid;
  std::string email;
  std::uint64_t verified_at = 0;  // seconds since 1970
  std::string id_token;           // exactly as received
  std::uint64_t id_token_exp = 0;  // the token's `exp`
  std::optional<std::string> name;

  AuthUser user(bool is_offline) const { return AuthUser{uid, email, is_offline, name}; }
};

// The file's text; nullopt when the record cannot be serialised (text that
// is not UTF-8).
std::optional<std::string> serialise_cache(const AuthCache& record);
// The record in a file's text: uid, email, verified_at, id_token and
// id_token_exp required with their types; name a text, null or absent;
// other keys ignored. nullopt otherwise.
std::optional<AuthCache> parse_cache(const std::string& text);

// Every failure (missing, unreadable, malformed) gives nullopt.
std::optional<AuthCache> load_cache(const std::filesystem::path& data_dir);
// Creates the folder with its parents and replaces the file; failures are
// ignored (a failed write never fails a sign-in).
void save_cache(const std::filesystem::path& data_dir, const AuthCache& record);
// Deletes the file; failures, a missing file included, are ignored.
void clear_cache(const std::filesystem::path& data_dir);

// The cached account as the user of this run (is_offline true), or nullopt
// when there is no well-formed record. Nothing is checked over the network
// and the token's expiry plays no part: the record was verified when it was
// written. The file is never deleted here; one that others may read is made
// owner-only again.
std::optional<AuthUser> try_restore_from_cache(const std::filesystem::path& data_dir);

}  // namespace zx::auth

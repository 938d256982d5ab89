// ID-token sign-in and the account's life: sign-in links delivered as deep
// links or by a second launch, the auth_callback command, the start-up
// restore of the cached sign-in, sign-out and the reachability probe.
//
// Threads: link handlers run on the thread that delivers the link and only
// start a worker; every verification (one key-set fetch each, no cache of
// keys) runs on the application's blocking pool. AuthState's mutex is held
// only to copy or replace its fields.
//
// A token is accepted when it is signed RS256 by the key set's key for its
// `kid`, names the sign-in service as issuer and this project as audience,
// has not expired (60 s leeway), and carries as `nonce` one that this
// application put into a sign-in page address it opened (start_sign_in).
// The token text itself is never logged.
#pragma once

#include "auth/id_token.hpp"
#include "auth/states.hpp"
#include "common/expected.hpp"
#include "core/command.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zx {

class App;

namespace auth {

// ---- verification ----

struct Verified {
  Claims claims;
};

struct VerifyFailure {
  std::string text;  // one of the sign-in error texts
};

// Steps of the verification in order, each failure with its text:
// "JWTヘッダー不正: …", "JWT に kid が存在しない", "JWKS取得失敗: …",
// "JWKSパース失敗: …", "署名鍵 kid=… が見つからない", "鍵生成失敗: …",
// "JWT検証失敗: …". The key set is fetched from settings.key_set_url (the
// HTTP status must be 2xx) within settings.key_set_timeout.
std::variant<Verified, VerifyFailure> verify_id_token(const std::string& token, const AuthSettings& settings,
                                                      std::uint64_t now);

// The user a verified token stands for: email "" and name none when absent.
AuthUser user_from_claims(const Claims& claims, bool is_offline);

// A fresh nonce: 32 random bytes, base64url.
std::string make_nonce();

// The sign-in page address with its query: app_login=true and the nonce.
std::string sign_in_page_url(const std::string& page, const std::string& nonce);

// Verifies `token` (nonce included: a matching pending nonce is used up) and
// builds the user and its cache record. Stores nothing.
struct SignIn {
  AuthUser user;
  std::uint64_t exp = 0;                // the token's `exp`
  std::optional<std::string> data_dir;  // as AuthState held it
};
Expected<SignIn> process_auth(AuthState& state, const std::string& token);

// Numbers a new sign-in attempt (in arrival order).
std::uint64_t begin_attempt(AuthState& state);

// Stores the user of `attempt` when no newer attempt has been stored or
// signed out since, writes auth_cache.json with `token` when one is given,
// and sends "auth-state-changed". False when a newer one won.
bool commit_sign_in(App& app, AuthState& state, std::uint64_t attempt, const SignIn& done,
                    const std::string* token);

// ---- entry points ----

// The deep-link notification: a JSON array of URL texts. Anything else is
// ignored without a log line.
void on_open_url(App& app, const std::string& payload);
// The same for URLs already taken apart by the shell.
void on_open_urls(App& app, const std::vector<std::string>& urls);

// Logs the token's length, numbers the attempt and starts its verification
// on the blocking pool; returns at once.
void handle_auth_deep_link_token(App& app, const std::string& token);

// The start-up restore: sets the data folder and restores the cached
// sign-in (try_restore_from_cache) as the user, sending "auth-state-changed"
// when there is one. No network: the account gates nothing, so a venue
// without a network or a token that has since expired keeps the operator
// signed in. The file is never deleted here.
std::optional<AuthUser> restore_sign_in_at_startup(App& app, const std::filesystem::path& data_dir);

// The copy of the signed-in user, or none.
std::optional<AuthUser> auth_state_snapshot(AuthState& state);

// Whether the sign-in service's API root answers at all (any HTTP status)
// within the time-out.
bool probe_internet(const std::string& api_root, std::chrono::milliseconds timeout);

// Command bodies (their rows: auth/command_rows.hpp).
namespace cmd {
CommandResult auth_callback(App&, const Args&);   // idToken
CommandResult get_auth_state(App&, const Args&);
CommandResult logout(App&, const Args&);
CommandResult check_internet(App&, const Args&);
// Makes a nonce and answers the sign-in page address that carries it; the
// launcher opens that address in the browser.
CommandResult start_sign_in(App&, const Args&);
}  // namespace cmd

}  // namespace auth
}  // namespace zx

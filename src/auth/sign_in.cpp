/*
 * Carries a sign-in from a link or a command to the stored user. Both routes take a number from
 * begin_attempt, let process_auth verify the token and use up a nonce issued by start_sign_in, and
 * end in commit_sign_in, which stores the user, writes the cache and emits the event. A restored
 * sign-in skips the verification but ends in the same commit. st.mu guards the state's fields and
 * is not held during network requests; cache_mu orders file changes and events, and is taken
 * before st.mu.
 */
#include "auth/sign_in.hpp"

#include "auth/cache.hpp"
#include "auth/http_client.hpp"
#include "auth/rs256.hpp"
#include "auth/verify.hpp"
#include "common/text.hpp"
#include "core/app.hpp"

#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zx {
namespace auth {

namespace {

constexpr const char* kLog = "[Auth]";

VerifyFailure refused(std::string text) { return VerifyFailure{std::move(text)}; }

// Scheme, host and path of a URL for the log (never its query or fragment,
// never a user or password); nullopt when the text has no URL scheme.
struct UrlForLog {
  std::string scheme, host, path;
};
std::optional<UrlForLog> url_for_log(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlForLog out;
  for (char c : scheme) out.scheme.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  std::string_view rest = url.substr(colon + 1);
  // Cut before the authority is read, so a "/" or "@" inside the query cannot be taken for part of
  // it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host has colons of its own, so it is kept whole, with its port if there is
    // one.
    if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(':'));
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  out.path = std::string(rest);
  return out;
}

// The caller must hold st.mu. A nonce exactly kNonceLifetime old is still kept.
void drop_stale_nonces(AuthState& st, std::chrono::system_clock::time_point now) {
  std::erase_if(st.nonces, [now](const PendingNonce& n) { return now - n.made > AuthState::kNonceLifetime; });
}

// A copy of the settings, taken under the lock.
AuthSettings settings_of(AuthState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  return st.settings;
}

void deep_link_auth_task(App& app, const std::string& token, std::uint64_t attempt) {
  auto st = app.state<AuthState>();
  auto done = process_auth(*st, token);
  if (!done) {
    log_line(kLog, "Deep link auth failed: " + done.error());
    app.emit("auth-error", done.error());
    return;
  }
  log_line(kLog, "process_auth succeeded, uid=" + done->user.uid + " email=" + done->user.email +
                     " emitting auth-state-changed");
  // A refused commit gets a log line and no event, because the sign-in or sign-out that went ahead
  // has already announced the current state.
  if (!commit_sign_in(app, *st, attempt, *done, &token)) {
    log_line(kLog, "sign-in of uid=" + done->user.uid + " not stored: a newer sign-in or sign-out came first");
  }
}

}  // namespace

// The local checks come first, so a token with a broken header or no `kid` costs no request. The
// key set is fetched anew on each call; no key is kept for the next one.
std::variant<Verified, VerifyFailure> verify_id_token(const std::string& token, const AuthSettings& settings,
                                                      std::uint64_t now) {
  const auto header = decode_header(token);
  if (!header) return refused("JWTヘッダー不正: " + header.error());
  if (!header->kid) return refused("JWT に kid が存在しない");
  http::Request req;
  req.url = settings.key_set_url;
  req.timeout = settings.key_set_timeout;
  const auto answer = http::fetch_ok(req);
  if (!answer) return refused("JWKS取得失敗: " + answer.error());
  const auto keys = parse_key_set(answer->body);
  if (!keys) return refused("JWKSパース失敗: " + keys.error());
  const auto jwk = select_key(*keys, *header->kid);
  if (!jwk) return refused("署名鍵 kid=" + *header->kid + " が見つからない");
  const auto key = RsaPublicKey::from_jwk(*jwk);
  if (!key) return refused("鍵生成失敗: " + key.error());
  Expectations expect;
  // Joined without a separator, so the prefix must bring its own: "iss/" and "demo" give
  // "iss/demo".
  expect.issuer = settings.issuer_prefix + settings.project_id;
  expect.audience = settings.project_id;
  expect.now = now;
  auto claims = verify_token(token, *key, expect);
  if (!claims) return refused("JWT検証失敗: " + claims.error());
  return Verified{std::move(*claims)};
}

AuthUser user_from_claims(const Claims& c, bool is_offline) {
  return AuthUser{c.sub, c.email.value_or(""), is_offline, c.name};
}

// The 32 bytes become 43 characters: ten groups of three give 40, and the last two bytes give 3.
std::string make_nonce() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) throw std::runtime_error("no random bytes for a nonce");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sign_in_page_url(const std::string& page, const std::string& nonce) {
  const char sep = page.find('?') == std::string::npos ? '?' : '&';
  // base64url needs no percent-encoding in a query.
  return page + sep + "app_login=true&nonce=" + nonce;
}

Expected<SignIn> process_auth(AuthState& st, const std::string& token) {
  AuthSettings settings;
  std::optional<std::string> dir;
  {
    // Copied so that the lock is free again while verify_id_token waits for the key set.
    std::lock_guard<std::mutex> lock(st.mu);
    settings = st.settings;
    dir = st.data_dir;
  }
  auto result = verify_id_token(token, settings, unix_now());
  if (auto* failure = std::get_if<VerifyFailure>(&result)) return Unexpected{failure->text};
  const Claims& c = std::get<Verified>(result).claims;
  if (!c.nonce) return Unexpected{"JWT検証失敗: the token carries no nonce"};
  {
    // Reached only with a verified token, so a refused one uses up no nonce. Search and erase
    // share one lock: of two calls racing with the same token, only one finds the nonce.
    std::lock_guard<std::mutex> lock(st.mu);
    drop_stale_nonces(st, std::chrono::system_clock::now());
    auto it = std::find_if(st.nonces.begin(), st.nonces.end(),
                           [&c](const PendingNonce& n) { return n.value == *c.nonce; });
    if (it == st.nonces.end()) return Unexpected{"JWT検証失敗: the token's nonce answers no sign-in opened here"};
    st.nonces.erase(it);  // one sign-in per page opened
  }
  return SignIn{user_from_claims(c, false), c.exp, dir};
}

std::uint64_t begin_attempt(AuthState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  return ++st.last_attempt;
}

// The higher attempt number wins, whichever finishes first. If attempt 5 commits before 4,
// last_committed is 5 and 4 is refused; in the other order both are stored and 5 remains.
bool commit_sign_in(App& app, AuthState& st, std::uint64_t attempt, const SignIn& done, const std::string* token) {
  // Held to the end, so the user, file and event of this commit cannot mix with those of another
  // commit or a sign-out.
  std::lock_guard<std::mutex> files(st.cache_mu);
  std::optional<std::string> dir;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (attempt <= st.last_committed) return false;
    st.last_committed = attempt;
    st.user = done.user;
    dir = st.data_dir;
  }
  // A restored sign-in passes no token, as its record came from the file. Without a data folder
  // the sign-in lasts for this run only.
  if (token && dir) {
    AuthCache record;
    record.uid = done.user.uid;
    record.email = done.user.email;
    record.verified_at = unix_now();
    record.id_token = *token;
    record.id_token_exp = done.exp;
    record.name = done.user.name;
    save_cache(*dir, record);
  }
  // Sent while the file lock is held, so a sign-out after this store is
  // announced after it too.
  app.emit("auth-state-changed", done.user.to_json());
  return true;
}

void on_open_url(App& app, const std::string& payload) {
  // The payload must be a JSON array of texts; anything else is dropped without a log line or an
  // event.
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& u : j) {
    if (!u.is_string() || !url_for_log(u.get<std::string>())) return;
    urls.push_back(u.get<std::string>());
  }
  on_open_urls(app, urls);
}

void on_open_urls(App& app, const std::vector<std::string>& urls) {
  // Every entry is checked before the first is dispatched, so a bad one at the end leaves no
  // sign-in half under way.
  std::vector<UrlForLog> parts;
  for (const auto& u : urls) {
    auto p = url_for_log(u);
    if (!p) return;  // one entry that is no URL drops the whole notification
    parts.push_back(std::move(*p));
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    log_line(kLog, "on_open_url received: " + parts[i].scheme + "://" + parts[i].host + parts[i].path +
                       " (query hidden)");
    if (auto token = parse_id_token_from_url(urls[i])) {
      log_line(kLog, "on_open_url: id_token found, dispatching to handle_auth_deep_link_token");
      handle_auth_deep_link_token(app, *token);
    } else {
      log_line(kLog, "on_open_url: id_token NOT found in URL (parse_id_token_from_url returned None)");
    }
  }
}

void handle_auth_deep_link_token(App& app, const std::string& token) {
  log_line(kLog, "handle_auth_deep_link_token: start (token_len=" + std::to_string(token.size()) + ")");
  // Numbered before the task is posted, so the order of arrival counts and not the order in which
  // the pool's threads finish.
  const std::uint64_t attempt = begin_attempt(*app.state<AuthState>());
  // The token is captured by value because the caller's text may be gone when the task runs; app
  // is captured by reference and must outlive it.
  boost::asio::post(app.blocking_pool(), [&app, token, attempt] { deep_link_auth_task(app, token, attempt); });
}

std::optional<AuthUser> restore_sign_in_at_startup(App& app, const std::filesystem::path& data_dir) {
  auto st = app.state<AuthState>();
  std::uint64_t attempt = 0;
  {
    // The number is taken before the file is read, so a sign-in or sign-out arriving meanwhile
    // gets a higher one and cannot be overwritten by the older cached user.
    std::lock_guard<std::mutex> lock(st->mu);
    st->data_dir = data_dir.string();
    attempt = ++st->last_attempt;
  }
  const auto user = try_restore_from_cache(data_dir);
  if (!user) return std::nullopt;
  if (!commit_sign_in(app, *st, attempt, SignIn{*user, 0, data_dir.string()}, nullptr)) return std::nullopt;
  log_line(kLog, "cached sign-in restored (offline), uid=" + user->uid);
  return user;
}

std::optional<AuthUser> auth_state_snapshot(AuthState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  return st.user;
}

// Any HTTP answer counts as a connection, a 404 or 500 included, which is why this uses fetch and
// not fetch_ok.
bool probe_internet(const std::string& api_root, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = api_root;
  req.head = true;
  req.timeout = timeout;
  return http::fetch(req).ok();
}

namespace cmd {

// Unlike the link route, a failure goes back to the caller as Err with no auth-error event; a
// success is both returned and announced by commit_sign_in.
CommandResult auth_callback(App& app, const Args& args) {
  auto st = app.state<AuthState>();
  const std::string token = args.text("idToken");
  const std::uint64_t attempt = begin_attempt(*st);
  auto done = process_auth(*st, token);
  if (!done) return CommandResult::Err(done.error());
  if (!commit_sign_in(app, *st, attempt, *done, &token)) {
    return CommandResult::Err("A newer sign-in or sign-out replaced this sign-in.");
  }
  return CommandResult::Ok(done->user.to_json());
}

CommandResult get_auth_state(App& app, const Args&) {
  const auto user = auth_state_snapshot(*app.state<AuthState>());
  return CommandResult::Ok(user ? user->to_json() : json(nullptr));
}

// The sign-out counts as an attempt itself: with last_attempt at 7 it becomes 8, so attempt 7,
// still verifying, is refused later, while the next sign-in gets 9 and passes.
CommandResult logout(App& app, const Args&) {
  auto st = app.state<AuthState>();
  // Kept until the file is deleted, so no commit can write a record between clearing the user and
  // clearing the cache.
  std::lock_guard<std::mutex> files(st->cache_mu);
  std::optional<std::string> dir;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->user.reset();
    // Sign-ins that arrived before the sign-out no longer store their user.
    st->last_committed = ++st->last_attempt;
    dir = st->data_dir;
  }
  if (dir) clear_cache(*dir);
  app.emit("auth-state-changed", nullptr);
  return CommandResult::Ok(nullptr);
}

CommandResult check_internet(App& app, const Args&) {
  const auto settings = settings_of(*app.state<AuthState>());
  return CommandResult::Ok(probe_internet(settings.api_root, settings.probe_timeout));
}

CommandResult start_sign_in(App& app, const Args&) {
  auto st = app.state<AuthState>();
  const std::string nonce = make_nonce();
  std::string page;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    const auto now = std::chrono::system_clock::now();
    drop_stale_nonces(*st, now);
    // New nonces go to the back, so beyond kMaxPendingNonces the oldest is dropped first, and a
    // token answering that page is then refused by process_auth.
    st->nonces.push_back(PendingNonce{nonce, now});
    while (st->nonces.size() > AuthState::kMaxPendingNonces) st->nonces.pop_front();
    page = st->settings.sign_in_page;
  }
  return CommandResult::Ok(sign_in_page_url(page, nonce));
}

}  // namespace cmd

}  // namespace auth
}  // namespace zx

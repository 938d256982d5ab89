// The signed-in account as the application knows it: the user record the
// pages receive, the shared state behind its mutex, and the deployment
// settings of the sign-in service.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zx {

struct AuthUser {
  std::string uid;
  std::string email;
  bool is_offline = false;
  std::optional<std::string> name;

  // Serialised in this field order.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["uid"] = uid;
    j["email"] = email;
    j["is_offline"] = is_offline;
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return j;
  }

  bool operator==(const AuthUser&) const = default;
};

// Where the sign-in service lives. The defaults are the deployment's values;
// each can be replaced through the environment (see from_environment), which
// is how tests point the application at loopback servers.
struct AuthSettings {
  // The service's public key set (a JSON Web Key Set).
  std::string key_set_url =
      "https://www.googleapis.com/service_accounts/v1/jwk/securetoken@system.gserviceaccount.com";
  // Expected issuer = issuer_prefix + project_id; expected audience = project_id.
  std::string issuer_prefix = "https://securetoken.google.com/";
  std::string project_id = "zemlox-live";
  // The service's API root: only its reachability is probed.
  std::string api_root = "https://identitytoolkit.googleapis.com";
  // The vendor's sign-in web page; the application adds its query.
  std::string sign_in_page = "https://zemlox.live/login";
  // Whole-request time-outs of the key-set fetch and of the reachability probe.
  std::chrono::milliseconds key_set_timeout{10'000};
  std::chrono::milliseconds probe_timeout{3'000};

  // The defaults with ZEMLOX_AUTH_KEY_SET_URL, ZEMLOX_AUTH_ISSUER_PREFIX,
  // ZEMLOX_AUTH_PROJECT_ID, ZEMLOX_AUTH_API_ROOT, ZEMLOX_AUTH_SIGN_IN_PAGE,
  // ZEMLOX_AUTH_KEY_SET_TIMEOUT_MS and ZEMLOX_AUTH_PROBE_TIMEOUT_MS applied
  // where set and not empty.
  static AuthSettings from_environment();
};

// A nonce put into a sign-in page address this application opened; a token
// is accepted only when its `nonce` claim is one of these.
struct PendingNonce {
  std::string value;
  std::chrono::system_clock::time_point made;
};

// The signed-in account and the data folder, behind a mutex. The mutex is
// held only to read or replace these fields, never across file or network
// work.
struct AuthState {
  mutable std::mutex mu;
  std::optional<std::string> data_dir;
  std::optional<AuthUser> user;

  AuthSettings settings;

  // Sign-in attempts (links, auth_callback, the start-up restore) and
  // sign-outs are numbered as they arrive; an attempt stores its user only
  // when nothing newer has been stored or signed out since, so the newest
  // link wins however the verifications finish.
  std::uint64_t last_attempt = 0;
  std::uint64_t last_committed = 0;

  // Newest last; at most kMaxPendingNonces, each valid for kNonceLifetime.
  std::deque<PendingNonce> nonces;
  static constexpr std::size_t kMaxPendingNonces = 8;
  static constexpr std::chrono::minutes kNonceLifetime{30};

  // Serialises the stores of the user with the writes and deletions of
  // auth_cache.json, so the file always holds the user last stored. Never
  // taken while `mu` is held.
  std::mutex cache_mu;
};

}  // namespace zx

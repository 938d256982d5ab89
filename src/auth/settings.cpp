/*
 * Starts from the defaults of AuthSettings and lets environment variables replace single values,
 * with one from_env overload for texts and one for milliseconds. An unset or empty variable keeps
 * the default.
 */
#include "auth/states.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zx {

namespace {

void from_env(const char* var, std::string& out) {
  if (const char* v = std::getenv(var); v && *v) out = v;
}

void from_env(const char* var, std::chrono::milliseconds& out) {
  const char* v = std::getenv(var);
  if (!v || !*v) return;
  const std::string_view text(v);
  unsigned long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be a positive number: "2500" is taken, while "0", "2s" and a number that
  // overflows keep the default.
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0) out = std::chrono::milliseconds(ms);
}

}  // namespace

AuthSettings AuthSettings::from_environment() {
  AuthSettings s;
  from_env("ZEMLOX_AUTH_KEY_SET_URL", s.key_set_url);
  from_env("ZEMLOX_AUTH_ISSUER_PREFIX", s.issuer_prefix);
  from_env("ZEMLOX_AUTH_PROJECT_ID", s.project_id);
  from_env("ZEMLOX_AUTH_API_ROOT", s.api_root);
  from_env("ZEMLOX_AUTH_SIGN_IN_PAGE", s.sign_in_page);
  from_env("ZEMLOX_AUTH_KEY_SET_TIMEOUT_MS", s.key_set_timeout);
  from_env("ZEMLOX_AUTH_PROBE_TIMEOUT_MS", s.probe_timeout);
  return s;
}

}  // namespace zx

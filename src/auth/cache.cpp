/*
 * Keeps one sign-in record as a JSON file in the data folder, so that a later start can restore
 * the user from it. Saving goes through the serialiser and an atomic owner-only write; restoring
 * first tightens the file's mode, then reads and parses it. Missing or malformed content yields an
 * empty optional rather than an exception, so callers treat it as having no record.
 */
#include "auth/cache.hpp"

#include "common/files.hpp"
#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace zx::auth {

namespace fs = std::filesystem;

std::optional<std::string> serialise_cache(const AuthCache& r) {
  nlohmann::ordered_json j;
  j["uid"] = r.uid;
  j["email"] = r.email;
  j["verified_at"] = r.verified_at;
  j["id_token"] = r.id_token;
  j["id_token_exp"] = r.id_token_exp;
  j["name"] = r.name ? nlohmann::ordered_json(*r.name) : nlohmann::ordered_json(nullptr);
  // dump throws when a string is not valid UTF-8; the caller then gets no text instead of an
  // exception.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<AuthCache> parse_cache(const std::string& text) {
  // With exceptions switched off, broken JSON comes back as a discarded value, tested on the next
  // line.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto text_of = [&j](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  const auto count_of = [&j](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    // Only non-negative integers pass: 5 is accepted, while -1, 5.0 and "5" make the whole record
    // invalid.
    return it != j.end() && it->is_number_unsigned() ? &*it : nullptr;
  };
  const auto* uid = text_of("uid");
  const auto* email = text_of("email");
  const auto* verified = count_of("verified_at");
  const auto* token = text_of("id_token");
  const auto* exp = count_of("id_token_exp");
  if (!uid || !email || !verified || !token || !exp) return std::nullopt;
  AuthCache r;
  r.uid = uid->get<std::string>();
  r.email = email->get<std::string>();
  r.verified_at = verified->get<std::uint64_t>();
  r.id_token = token->get<std::string>();
  r.id_token_exp = exp->get<std::uint64_t>();
  // The name is optional: absent and null both leave it empty, but another type rejects the
  // record.
  if (auto name = j.find("name"); name != j.end() && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    r.name = name->get<std::string>();
  }
  return r;
}

std::optional<AuthCache> load_cache(const fs::path& data_dir) {
  const auto text = read_file(data_dir / kCacheFileName);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

void save_cache(const fs::path& data_dir, const AuthCache& record) {
  const auto text = serialise_cache(record);
  // Nothing has been touched yet, so a record that cannot be serialised leaves the earlier file in
  // place.
  if (!text) return;
  (void)create_owner_only_directory(data_dir);
  (void)write_file_atomic(data_dir / kCacheFileName, *text, kOwnerOnlyFileMode);
}

void clear_cache(const fs::path& data_dir) {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing; a file that is already gone is
  // no error.
  fs::remove(data_dir / kCacheFileName, ec);
}

std::optional<AuthUser> try_restore_from_cache(const fs::path& data_dir) {
  const fs::path file = data_dir / kCacheFileName;
  // The record holds a token: a copy restored from a backup or widened by
  // hand goes back to owner-only. A symbolic link is left as it is.
  struct stat st {};
  // lstat looks at the link itself, so S_ISREG is false for one. The mask 077 picks the group and
  // other bits: 0644 gives 044 and is mended, 0600 gives 0 and is left alone.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::chmod(file.c_str(), 0600) == 0) {
      log_line("[Auth]", "auth_cache.json was readable by others; it is owner-only again");
    } else {
      // A failed chmod is only logged; the record is still loaded below.
      log_line("[Auth]", "auth_cache.json is readable by others and could not be made owner-only: " +
                             os_error_text(errno));
    }
  }
  const auto record = load_cache(data_dir);
  if (!record) return std::nullopt;
  return record->user(true);
}

}  // namespace zx::auth

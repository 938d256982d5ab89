// auth_cache.json: reading it back, and the start-up restore of the cached
// sign-in.
#include "auth/cache.hpp"
#include "auth/rig.hpp"
#include "common/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace zx::test {
namespace {

// Follows the cached sign-in from text to restored account. First parse_cache is fed raw text and
// must refuse a record with a missing or wrongly typed field. Then a real file is written into the
// rig's data directory and restore_sign_in_at_startup runs on it, with the result compared in the
// return value, the stored state, the event and the file itself. The last test goes through
// auth_callback instead, to show that the leniency towards expired tokens belongs to the restore
// alone. In this table a null name and an absent one both read as no name.
TEST(AuthCacheFile, ReadsOnlyCompleteRecords) {
  const struct {
    const char* what;
    const char* text;
    bool readable;
    std::optional<std::string> name = std::nullopt;
  } cases[] = {
      {"complete", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t","id_token_exp":2,"name":"N"})", true, "N"},
      {"name null", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t","id_token_exp":2,"name":null})", true},
      {"name absent", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t","id_token_exp":2})", true},
      {"extra keys", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t","id_token_exp":2,"x":[1]})", true},
      {"no id_token_exp", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t"})", false},
      {"negative verified_at", R"({"uid":"u","email":"e","verified_at":-1,"id_token":"t","id_token_exp":2})", false},
      {"uid a number", R"({"uid":5,"email":"e","verified_at":1,"id_token":"t","id_token_exp":2})", false},
      {"name a number", R"({"uid":"u","email":"e","verified_at":1,"id_token":"t","id_token_exp":2,"name":3})", false},
      {"an array", R"([])", false},
      {"not JSON", "uid=u", false},
  };
  for (const auto& c : cases) {
    const auto r = auth::parse_cache(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.what;
    // EXPECT_EQ does not stop the test, so a refused record must not be dereferenced here.
    if (r) {
      EXPECT_EQ(r->name, c.name) << c.what;
    }
  }
}

// The start-up restore trusts the record it wrote after a verification: no
// network, no expiry. What it reads is what it restores; the file stays.
TEST(Restore, TheCachedAccountComesBackOfflineAndTheFileStays) {
  // Taken once for the whole table; the expired row lies 7 * 86400 = 604800 seconds, one week,
  // before it.
  const auto now = auth::unix_now();
  const auto record = [](std::uint64_t exp) {
    return nlohmann::ordered_json{{"uid", "user-1"}, {"email", "op@example.com"}, {"verified_at", 1700000000},
                                  {"id_token", "a.b.c"}, {"id_token_exp", exp}, {"name", "Operator"}};
  };
  const struct {
    const char* what;
    std::string text;
    unsigned mode;
    bool network;
    bool restored;
  } cases[] = {
      {"valid", record(now + 3600).dump(2), 0600, true, true},
      {"expired token", record(now - 7 * 86400).dump(2), 0600, true, true},
      {"no network", record(now + 3600).dump(2), 0600, false, true},
      {"readable by others", record(now + 3600).dump(2), 0644, true, true},
      {"malformed: no id_token_exp", R"({"uid":"user-1","email":"e","verified_at":1,"id_token":"t"})", 0600, true, false},
      {"malformed: not JSON", "{\"uid\": ", 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthRig rig;
    // Both addresses now lead away from the rig's server, so a restore that needed an answer from
    // it would fail in this row.
    if (!c.network) rig.state()->settings.key_set_url = rig.state()->settings.api_root = "http://127.0.0.1:9/";
    // The file is written before the restore runs, so its directory has to exist by then.
    std::filesystem::create_directories(rig.data_dir());
    ASSERT_TRUE(write_file_atomic(rig.cache_file(), c.text, c.mode).ok());

    const auto user = auth::restore_sign_in_at_startup(rig.t.app(), rig.data_dir());

    EXPECT_EQ(user.has_value(), c.restored);
    // Holds for the malformed rows too: nothing is returned and nothing may be stored.
    EXPECT_EQ(auth::auth_state_snapshot(*rig.state()), user);
    if (c.restored) {
      ASSERT_EQ(rig.events().size(), 1u);
      EXPECT_EQ(rig.events()[0].name, "auth-state-changed");
      // Compared as text, so the field order counts as well. The restored account says is_offline
      // true, where a fresh sign-in says false.
      EXPECT_EQ(rig.events()[0].payload.dump(),
                R"({"uid":"user-1","email":"op@example.com","is_offline":true,"name":"Operator"})");
    } else {
      EXPECT_TRUE(rig.events().empty());
    }
    EXPECT_EQ(rig.key_set_requests(), 0u);
    EXPECT_EQ(*read_file(rig.cache_file()), c.text);
    // Checked for all rows, the one written with 0644 included: the restore has to bring the file
    // back to 0600 while its text stays the same.
    EXPECT_EQ(std::filesystem::status(rig.cache_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// A sign-in in this run still checks its token fully: the expired token a
// cache may carry signs nobody in when it is handed in afresh.
TEST(Restore, AFreshSignInStillVerifiesItsToken) {
  AuthRig rig;
  json c = rig.claims();
  // Ten minutes past, far beyond the leeway of the sign-in checks, which take 30 seconds and
  // refuse 90. The nonce is fresh and the signature good, so the expiry is the one thing wrong.
  c["exp"] = auth::unix_now() - 600;
  const auto r = rig.call("auth_callback", {{"idToken", mint_rs256(signing_key(), AuthRig::header(), c)}});
  EXPECT_EQ(r.error.rfind("JWT検証失敗: ", 0), 0u) << r.error;
  EXPECT_FALSE(auth::auth_state_snapshot(*rig.state()));
}

}  // namespace
}  // namespace zx::test

// auth_cache.json: reading it back, and the start-up restore, which trusts a
// cached sign-in only after checking its token again.
#include "auth/cache.hpp"
#include "auth/rig.hpp"
#include "common/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace zx::test {
namespace {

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
    if (r) {
      EXPECT_EQ(r->name, c.name) << c.what;
    }
  }
}

class Restore : public ::testing::Test {
 public:  // the case tables reach in through a Restore&
  // Writes a cache record for a token with `claims` signed by `key`.
  void write_cache(const json& claims, const TestKey& key = signing_key(),
                   const std::function<void(json&)>& edit_file = nullptr) {
    auth::AuthCache rec;
    rec.uid = claims.value("sub", "");
    rec.email = claims.value("email", "");
    rec.name = claims.contains("name") ? std::optional<std::string>(claims["name"]) : std::nullopt;
    rec.verified_at = auth::unix_now();
    rec.id_token = mint_rs256(key, AuthRig::header(), claims);
    rec.id_token_exp = claims.value("exp", std::uint64_t(0));
    json file = json::parse(*auth::serialise_cache(rec));
    if (edit_file) edit_file(file);
    std::filesystem::create_directories(rig.data_dir());
    ASSERT_TRUE(write_file_atomic(rig.cache_file(), file.dump(2), 0600).ok());
  }
  json claims() {
    json c = rig.claims();
    c.erase("nonce");  // a cached token is not checked for a pending sign-in
    return c;
  }
  void restore() {
    ASSERT_EQ(auth::restore_sign_in_at_startup(rig.t.app(), rig.data_dir()).wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
  }

  AuthRig rig;
};

TEST_F(Restore, ASoundCacheSignsInOffline) {
  json c = claims();
  c.erase("name");
  write_cache(c);
  const std::string before = *read_file(rig.cache_file());
  restore();
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0].name, "auth-state-changed");
  EXPECT_EQ(rig.events()[0].payload.dump(), R"({"uid":"user-1","email":"op@example.com","is_offline":true,"name":null})");
  EXPECT_EQ(rig.call("get_auth_state").value, rig.events()[0].payload);
  EXPECT_EQ(*read_file(rig.cache_file()), before);
}

TEST_F(Restore, ATamperedOrExpiredCacheSignsOutAndIsRemoved) {
  const auto now = auth::unix_now();
  const struct {
    const char* what;
    std::function<void(Restore&)> write;
  } cases[] = {
      {"account changed beside its token",
       [](Restore& t) { t.write_cache(t.claims(), signing_key(), [](json& f) { f["uid"] = "someone-else"; }); }},
      {"name changed beside its token",
       [](Restore& t) { t.write_cache(t.claims(), signing_key(), [](json& f) { f["name"] = "Someone"; }); }},
      {"token expired",
       [now](Restore& t) {
         json c = t.claims();
         c["exp"] = now - 600;
         t.write_cache(c);
       }},
      {"token signed by another key", [](Restore& t) { t.write_cache(t.claims(), other_key()); }},
      {"token for another audience",
       [](Restore& t) {
         json c = t.claims();
         c["aud"] = "another-project";
         t.write_cache(c);
       }},
      {"token not a token",
       [](Restore& t) { t.write_cache(t.claims(), signing_key(), [](json& f) { f["id_token"] = "x.y.z"; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write(*this);
    restore();
    EXPECT_FALSE(auth::auth_state_snapshot(*rig.state()));
    EXPECT_TRUE(rig.events().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.cache_file()));
  }
}

TEST_F(Restore, UncheckedOrUnreadableCachesStayOnDiskButSignNobodyIn) {
  // The key set cannot be fetched: nothing is known against the cache.
  rig.set_key_set(503, "");
  write_cache(claims());
  restore();
  EXPECT_FALSE(auth::auth_state_snapshot(*rig.state()));
  EXPECT_TRUE(std::filesystem::exists(rig.cache_file()));

  // A record without its token's expiry is unreadable; it is left alone.
  rig.set_key_set(200, key_set({signing_key().jwk()}));
  const auto requests = rig.key_set_requests();
  write_cache(claims(), signing_key(), [](json& f) { f.erase("id_token_exp"); });
  restore();
  EXPECT_FALSE(auth::auth_state_snapshot(*rig.state()));
  EXPECT_TRUE(std::filesystem::exists(rig.cache_file()));
  EXPECT_EQ(rig.key_set_requests(), requests);
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(Restore, ASignInThatArrivesMeanwhileIsNotUndoneByTheRestore) {
  json expired = claims();
  expired["exp"] = auth::unix_now() - 600;
  write_cache(expired);
  // The restore's key-set answer is slow; a fresh sign-in lands first.
  rig.delay_next({std::chrono::milliseconds(500), std::chrono::milliseconds(0)});
  auto restored = auth::restore_sign_in_at_startup(rig.t.app(), rig.data_dir());
  while (rig.key_set_requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  json fresh = rig.claims();
  fresh["sub"] = "fresh";
  ASSERT_TRUE(rig.call("auth_callback", {{"idToken", mint_rs256(signing_key(), AuthRig::header(), fresh)}}).ok);
  ASSERT_EQ(restored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(auth::auth_state_snapshot(*rig.state())->uid, "fresh");
  EXPECT_EQ(auth::load_cache(rig.data_dir())->uid, "fresh");
}

}  // namespace
}  // namespace zx::test

// ID-token sign-in: links, the verification of minted tokens against a
// loopback key set, the nonce, races between links, and what is logged.
#include "auth/cache.hpp"
#include "auth/http_client.hpp"
#include "auth/rig.hpp"
#include "common/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

namespace zx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives sign-in from the outside and reads the outcome where the application keeps it: the stored
// account, the events and the cache file. Commands such as auth_callback answer directly, while
// deep links work on a worker, so those tests wait for events or count key-set requests. Tests
// that need an application build their own AuthRig, which keeps nonces, events and files apart.
// The last two tests cover the connectivity probe and cancelling requests at shut-down. The table
// here pins the link parser, where an empty token is still a found token and differs from none.
TEST(SignInLink, TakesTheTokenOutOfTheQuery) {
  const struct {
    const char* url;
    std::optional<std::string> token;
  } cases[] = {
      {"zemlox://auth/callback?id_token=abc", "abc"},
      {"zemlox://auth?state=1&id_token=abc&x=2", "abc"},        // second of several parameters
      {"zemlox://auth?id_token=a=b==", "a=b=="},                 // everything after the first "="
      {"zemlox://auth?id_token=a%2Bb+c", "a+b+c"},               // %2B is "+", "+" stays "+"
      {"zemlox://auth?id_token=%e3%81%82", "\xe3\x81\x82"},      // decoded UTF-8
      {"zemlox://auth?id_token=%FF%FEx", "%FF%FEx"},             // not UTF-8 once decoded: raw
      {"zemlox://auth?id_token=abc#frag", "abc#frag"},           // "#" is part of the query
      {"zemlox://auth?id_token=abc?def=1", "abc"},               // a second "?" ends the query
      {"zemlox://auth?x=1?id_token=abc", std::nullopt},
      {"zemlox://auth?id_token&id_token=abc", std::nullopt},     // a bare first pair ends the search
      {"zemlox://auth?id_token=first&id_token=second", "first"},
      {"zemlox://auth?id_token=", ""},
      {"zemlox://auth?ID_TOKEN=abc", std::nullopt},              // keys compared byte for byte
      {"zemlox://auth?id%5Ftoken=abc", std::nullopt},            // keys are not decoded
      {"zemlox://auth?id_token=ab%4", "ab%4"},                   // an incomplete escape stays
      {"zemlox://auth?id_token=%zz", "%zz"},
      {"zemlox://auth?", std::nullopt},
      {"zemlox://auth/callback", std::nullopt},
      {"?id_token=x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::parse_id_token_from_url(c.url), c.token) << c.url;
  }
}

// One sign-in through auth_callback per case, each on a fresh application.
TEST(SignIn, AcceptsOnlySoundTokensFromTheKeySetKeyForTheirKid) {
  // Fixed once, while the rows run one after another, so tokens with an expiry set from it grow
  // older until their row comes. The rows at 30 and 90 seconds sit on either side of the leeway,
  // with room for that delay.
  const auto now = auth::unix_now();
  struct Case {
    const char* what;
    // A function and not a ready string, because the nonce must come from the very application
    // that will check it.
    std::function<std::string(AuthRig&)> token;
    std::optional<std::string> error;  // prefix; none: accepted
    std::function<void(AuthRig&)> setup = nullptr;
  };
  // Changes one claim and then signs with the right key. The signature therefore fits, and a
  // refusal can come from the claim alone.
  const auto with = [](std::function<void(json&)> change) {
    return [change](AuthRig& r) {
      json c = r.claims();
      change(c);
      return mint_rs256(signing_key(), AuthRig::header(), c);
    };
  };
  const Case cases[] = {
      {"sound", [](AuthRig& r) { return r.token(); }, std::nullopt},
      {"audience among several", with([](json& c) { c["aud"] = json::array({"other", kProject}); }), std::nullopt},
      {"expired within the leeway", with([now](json& c) { c["exp"] = now - 30; }), std::nullopt},
      {"expired beyond the leeway", with([now](json& c) { c["exp"] = now - 90; }), "JWT検証失敗: "},
      {"alg none, no signature",
       [](AuthRig& r) { return b64({{"alg", "none"}, {"kid", "key-1"}}) + "." + b64(r.claims()) + "."; },
       "JWT検証失敗: "},
      {"alg none with a valid RS256 signature",
       [](AuthRig& r) {
         // The signature is made over this altered header, so it is correct for the key; the
         // algorithm named in the header is the reason to refuse.
         const std::string input = b64({{"alg", "none"}, {"kid", "key-1"}}) + "." + b64(r.claims());
         return input + "." + auth::base64url_encode(signing_key().sign_rs256(input));
       },
       "JWT検証失敗: "},
      {"HS256 keyed with the public key",
       [](AuthRig& r) {
         // The MAC is right for anyone who takes the algorithm from the header and uses the
         // published key as the shared secret. The kid is known, so the key lookup does not stop
         // it.
         return mint_hs256(signing_key().public_pem(), {{"alg", "HS256"}, {"kid", "key-1"}}, r.claims());
       },
       "JWT検証失敗: "},
      {"wrong issuer", with([](json& c) { c["iss"] = "https://issuer.test/another-project"; }), "JWT検証失敗: "},
      {"no issuer", with([](json& c) { c.erase("iss"); }), "JWT検証失敗: "},
      {"wrong audience", with([](json& c) { c["aud"] = "another-project"; }), "JWT検証失敗: "},
      {"no subject", with([](json& c) { c.erase("sub"); }), "JWT検証失敗: "},
      {"no expiry", with([](json& c) { c.erase("exp"); }), "JWT検証失敗: "},
      {"no nonce", with([](json& c) { c.erase("nonce"); }), "JWT検証失敗: "},
      {"a nonce this application never made", with([](json& c) { c["nonce"] = "made-elsewhere"; }),
       "JWT検証失敗: "},
      {"unknown kid", [](AuthRig& r) { return mint_rs256(signing_key(), AuthRig::header("key-9"), r.claims()); },
       "署名鍵 kid=key-9 が見つからない"},
      {"signed by another key under the same kid",
       [](AuthRig& r) { return mint_rs256(other_key(), AuthRig::header(), r.claims()); }, "JWT検証失敗: "},
      {"tampered payload",
       [](AuthRig& r) {
         json c = r.claims();
         const std::string good = mint_rs256(signing_key(), AuthRig::header(), c);
         // Header and signature stay as minted and the payload alone is swapped, so the token
         // still has a sound shape but its signature belongs to other claims.
         c["sub"] = "someone-else";
         const auto p = auth::split_token(good);
         return std::string(p->header) + "." + b64(c) + "." + std::string(p->signature);
       },
       "JWT検証失敗: "},
      {"header not base64url", [](AuthRig&) { return std::string("%%%.e30.sig"); }, "JWTヘッダー不正: "},
      {"not three parts", [](AuthRig&) { return std::string("abc"); }, "JWTヘッダー不正: "},
      {"key set answers 500", [](AuthRig& r) { return r.token(); }, "JWKS取得失敗: ",
       [](AuthRig& r) { r.set_key_set(500, key_set({signing_key().jwk()})); }},
      {"key set is no JSON", [](AuthRig& r) { return r.token(); }, "JWKSパース失敗: ",
       [](AuthRig& r) { r.set_key_set(200, "<html>error</html>"); }},
      {"key for the kid is not RSA", [](AuthRig& r) { return r.token(); }, "鍵生成失敗: ",
       [](AuthRig& r) {
         // The kid matches, so the lookup finds this entry and the failure comes from building the
         // key. That is why the text differs from the unknown kid row.
         r.set_key_set(200, key_set({{{"kty", "EC"}, {"kid", "key-1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthRig r;
    if (c.setup) c.setup(r);
    // Minting the token calls start_sign_in on the same rig, and it finishes before auth_callback
    // is sent, so the nonce is already known.
    const auto result = r.call("auth_callback", {{"idToken", c.token(r)}});
    if (!c.error) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.value["uid"], "user-1");
      EXPECT_EQ(result.value["is_offline"], false);
      EXPECT_EQ(auth::auth_state_snapshot(*r.state())->uid, "user-1");
      // Asserted before indexing. Exactly one also means that start_sign_in, called for the nonce,
      // sends no event.
      ASSERT_EQ(r.events().size(), 1u);
      EXPECT_EQ(r.events()[0].name, "auth-state-changed");
      EXPECT_EQ(r.events()[0].payload, result.value);
      EXPECT_TRUE(std::filesystem::exists(r.cache_file()));
    } else {
      // A refusal must leave no trace in any of the places an accepted sign-in writes to.
      ASSERT_FALSE(result.ok);
      EXPECT_THAT(result.error, StartsWith(*c.error));
      EXPECT_FALSE(auth::auth_state_snapshot(*r.state()));
      EXPECT_TRUE(r.events().empty());
      EXPECT_FALSE(std::filesystem::exists(r.cache_file()));
    }
  }
}

TEST(SignIn, ATokenWithoutKidFailsBeforeAnyRequest) {
  AuthRig r;
  const auto result =
      r.call("auth_callback", {{"idToken", mint_rs256(signing_key(), {{"alg", "RS256"}}, r.claims())}});
  EXPECT_EQ(result.error, "JWT に kid が存在しない");
  // The token names no key to look for, so the key set is not asked at all. The same count shows
  // that opening a sign-in page makes no request to it.
  EXPECT_EQ(r.key_set_requests(), 0u);
}

TEST(SignIn, UserWithoutEmailOrNameAndTheSignInPageAddress) {
  AuthRig r;
  const std::string url = r.call("start_sign_in").value.get<std::string>();
  EXPECT_THAT(url, StartsWith("https://sign-in.test/login?app_login=true&nonce="));
  // The 6 is the length of "nonce="; the nonce ends the address, so the rest of the string is all
  // of it.
  const std::string nonce = url.substr(url.find("nonce=") + 6);
  // 256 bits at 6 bits a character make 42.7, so 43 characters without padding.
  EXPECT_EQ(nonce.size(), 43u);  // 32 random bytes
  EXPECT_NE(r.nonce(), nonce);

  json c = r.claims();
  // Two more nonces were made since this one, by r.nonce() and r.claims(). The first must still be
  // good, so a new page does not cancel an older one.
  c["nonce"] = nonce;
  c.erase("email");
  c.erase("name");
  const std::string token = mint_rs256(signing_key(), AuthRig::header(), c);
  const auto first = r.call("auth_callback", {{"idToken", token}});
  ASSERT_TRUE(first.ok) << first.error;
  // A missing email becomes an empty string but a missing name becomes null.
  EXPECT_EQ(first.value.dump(), R"({"uid":"user-1","email":"","is_offline":false,"name":null})");
  // A nonce answers one sign-in: the same token again is refused.
  const auto replay = r.call("auth_callback", {{"idToken", token}});
  // The token has not expired and its signature is the same, so the used-up nonce is what refuses
  // it.
  EXPECT_THAT(replay.error, StartsWith("JWT検証失敗: "));
}

TEST(SignIn, TheCacheHoldsTheSignInInItsExactFormOwnerOnly) {
  AuthRig r;
  json c = r.claims();
  c["name"] = "Ünïcode \"quoted\"";
  const std::string token = mint_rs256(signing_key(), AuthRig::header(), c);
  // The time of verification is not known exactly, so it is bracketed by two clock readings and
  // then taken from the file to build the expected text.
  const auto before = auth::unix_now();
  ASSERT_TRUE(r.call("auth_callback", {{"idToken", token}}).ok);
  const auto after = auth::unix_now();

  const std::string text = *read_file(r.cache_file());
  const auto at = nlohmann::json::parse(text)["verified_at"].get<std::uint64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // Compared byte for byte: field order, two-space indent and no line break at the end.
  const std::string expected = "{\n"
                               "  \"uid\": \"user-1\",\n"
                               "  \"email\": \"op@example.com\",\n"
                               "  \"verified_at\": " + std::to_string(at) + ",\n"
                               "  \"id_token\": \"" + token + "\",\n"
                               "  \"id_token_exp\": " + std::to_string(c["exp"].get<std::uint64_t>()) + ",\n"
                               "  \"name\": \"Ünïcode \\\"quoted\\\"\"\n"
                               "}";
  EXPECT_EQ(text, expected);
  const auto perms = std::filesystem::status(r.cache_file()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SignIn, AFailedSignInLeavesThePreviousOneAsItWas) {
  AuthRig r;
  ASSERT_TRUE(r.call("auth_callback", {{"idToken", r.token()}}).ok);
  const std::string cached = *read_file(r.cache_file());
  json c = r.claims();
  // The other subject would show up in the state or the file if anything were stored before the
  // audience is checked.
  c["sub"] = "intruder";
  c["aud"] = "another-project";
  EXPECT_FALSE(r.call("auth_callback", {{"idToken", mint_rs256(signing_key(), AuthRig::header(), c)}}).ok);
  EXPECT_EQ(auth::auth_state_snapshot(*r.state())->uid, "user-1");
  EXPECT_EQ(*read_file(r.cache_file()), cached);
}

// Deep links: the token travels to a worker; failures become "auth-error",
// and the token never reaches the log.
TEST(SignInLink, DeepLinksSignInInOrderAndNeverLogTheToken) {
  AuthRig r;
  const std::string good = r.token();
  json c = r.claims();
  c["iss"] = "https://elsewhere.test/";
  const std::string bad = mint_rs256(signing_key(), AuthRig::header(), c);

  ::testing::internal::CaptureStderr();
  // Both links come in one notification. The "#x" counts as part of the query and so of the first
  // token, while the second link carries a user, a password and a port that the log must drop.
  auth::on_open_url(r.t.app(), json::array({"zemlox://auth/callback?id_token=" + bad + "#x",
                                            "zemlox://user:pw@auth:99/cb?x=1&id_token=" + good})
                                   .dump());
  const auto events = r.wait_events(2);
  // Workers end before the captured log is read, so their last lines are in it. The rig's
  // destructor shuts down again, so a second call has to be harmless.
  r.t.app().shutdown();
  const std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  // The two links are verified side by side, so either event may come first.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("auth-error", "auth-state-changed"));
  for (const auto& e : events) {
    if (e.name == "auth-error") {
      EXPECT_THAT(e.payload.get<std::string>(), StartsWith("JWT検証失敗: "));
    } else {
      EXPECT_EQ(e.payload["uid"], "user-1");
    }
  }
  EXPECT_THAT(log, HasSubstr("[Auth] on_open_url received: zemlox://auth/callback (query hidden)\n"));
  EXPECT_THAT(log, HasSubstr("[Auth] on_open_url received: zemlox://auth/cb (query hidden)\n"));
  // The 2 stands for the "#x" that the parser left on the token.
  EXPECT_THAT(log, HasSubstr("[Auth] handle_auth_deep_link_token: start (token_len=" +
                             std::to_string(bad.size() + 2) + ")\n"));
  EXPECT_THAT(log, HasSubstr("[Auth] handle_auth_deep_link_token: start (token_len=" + std::to_string(good.size()) +
                             ")\n"));
  EXPECT_THAT(log, HasSubstr("[Auth] Deep link auth failed: JWT検証失敗: "));
  for (const std::string& t : {good, bad}) {
    const auto p = auth::split_token(t);
    // Payload and signature are searched for separately, so a log line holding just a part of the
    // token is caught as well.
    EXPECT_EQ(log.find(std::string(p->payload)), std::string::npos);
    EXPECT_EQ(log.find(std::string(p->signature)), std::string::npos);
  }
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

TEST(SignInLink, ANotificationWithAnEntryThatIsNoUrlIsDroppedWhole) {
  AuthRig r;
  const std::string token = r.token();
  // The first payload puts a good token beside a bad entry: handling entries one by one would
  // already have started a sign-in. The others are an object, an array holding a number, and no
  // JSON at all.
  for (const std::string& payload : {json::array({"zemlox://a?id_token=" + token, "not a url"}).dump(),
                                    std::string("{\"url\":\"zemlox://a?id_token=x\"}"), std::string("[1]"),
                                    std::string("not json")}) {
    auth::on_open_url(r.t.app(), payload);
  }
  // Nothing is expected to happen, so there is no event to wait for; the pause gives a wrongly
  // started worker time to show itself. Even "auth-error" is not sent for these.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.key_set_requests(), 0u);
  EXPECT_TRUE(r.events().empty());
}

// Two links race: the older one's key-set answer is slow, so it finishes
// last; the newer link's account is the one stored and cached.
TEST(SignInLink, TheNewestLinkWinsWhateverFinishesLast) {
  AuthRig r;
  json older = r.claims();
  older["sub"] = "older";
  json newer = r.claims();
  newer["sub"] = "newer";
  // The server takes one delay per request in order of arrival: 600 ms for the first, none for the
  // second. The older link must therefore reach it first, or the delays would change places.
  r.delay_next({std::chrono::milliseconds(600), std::chrono::milliseconds(0)});
  auth::handle_auth_deep_link_token(r.t.app(), mint_rs256(signing_key(), AuthRig::header(), older));
  // The slow request is under way before the newer link arrives.
  while (r.key_set_requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auth::handle_auth_deep_link_token(r.t.app(), mint_rs256(signing_key(), AuthRig::header(), newer));
  // The newer link needs no delay, so its event is the first to arrive while the older one is
  // still held at the server.
  r.wait_events(1);
  while (r.key_set_requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the older one has finished by now
  r.t.app().shutdown();
  const auto events = r.events();
  // The overtaken link is dropped silently: its token is sound, yet it gives neither a second
  // change nor an error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["uid"], "newer");
  EXPECT_EQ(auth::auth_state_snapshot(*r.state())->uid, "newer");
  // The file is checked as well as the state, because a late write there would bring the older
  // account back at the next start.
  EXPECT_EQ(auth::load_cache(r.data_dir())->uid, "newer");
}

TEST(SignOut, ForgetsTheAccountDeletesTheCacheAndOutlivesSlowerSignIns) {
  AuthRig r;
  ASSERT_TRUE(r.call("auth_callback", {{"idToken", r.token()}}).ok);
  ASSERT_TRUE(std::filesystem::exists(r.cache_file()));

  // A link that arrived before the sign-out but verifies after it.
  json c = r.claims();
  c["sub"] = "late";
  // Set after the first sign-in, which has already made its request, so the delay falls on the
  // link's request. That is also why the loop below waits for a second one.
  r.delay_next({std::chrono::milliseconds(400)});
  auth::handle_auth_deep_link_token(r.t.app(), mint_rs256(signing_key(), AuthRig::header(), c));
  while (r.key_set_requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto out = r.call("logout");
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.value.is_null());
  // 700 ms outlast the 400 ms delay, so the late link has had its answer and its chance to store
  // the account.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  r.t.app().shutdown();
  EXPECT_FALSE(auth::auth_state_snapshot(*r.state()));
  EXPECT_FALSE(std::filesystem::exists(r.cache_file()));
  const auto events = r.events();
  // One event from the first sign-in and one with null from the sign-out; the late link adds none,
  // not even an error.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "auth-state-changed");
  EXPECT_TRUE(events[1].payload.is_null());
  // Asked after the shut-down, so the command still has to be answered then.
  EXPECT_TRUE(r.call("get_auth_state").value.is_null());
}

TEST(SignOut, WhileSignedOutStillDeletesACacheAndAnnounces) {
  AuthRig r;
  std::filesystem::create_directories(r.data_dir());
  // "{}" is no complete record, so the deletion cannot depend on the file being readable.
  ASSERT_TRUE(write_file_atomic(r.cache_file(), "{}").ok());
  EXPECT_TRUE(r.call("logout").ok);
  EXPECT_FALSE(std::filesystem::exists(r.cache_file()));
  ASSERT_EQ(r.events().size(), 1u);
  EXPECT_TRUE(r.events()[0].payload.is_null());
}

TEST(CheckInternet, AnyAnswerIsOnlineSilenceAndRefusalAreNot) {
  AuthRig r;
  // Answers 500 to everything: the probe asks whether anything answers, not whether the answer is
  // good.
  LoopbackHttp failing([](const std::string&, const std::string&) { return LoopbackHttp::Answer{500, "down", {}}; });
  SilentListener silent;
  r.state()->settings.api_root = failing.url();
  EXPECT_EQ(r.call("check_internet").value, true);
  // A single HEAD request, so no body is fetched and a failing status is not tried again.
  EXPECT_EQ(failing.requests(), std::vector<std::string>{"HEAD /"});

  r.state()->settings.api_root = silent.url();
  // Shortened from the rig's 500 ms; the probe has to read the setting at the time of the call for
  // this to count.
  r.state()->settings.probe_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.call("check_internet").value, false);
  // It waited for the silence (the transfer library's own timer may end a hair early).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // The server below is a temporary made for its port number alone. It is gone at the end of that
  // statement, so the port is known but nobody listens on it.
  std::uint16_t closed = 0;
  { closed = LoopbackHttp([](const std::string&, const std::string&) { return LoopbackHttp::Answer{}; }).port(); }
  r.state()->settings.api_root = "http://127.0.0.1:" + std::to_string(closed) + "/";
  EXPECT_EQ(r.call("check_internet").value, false);
}

// Shut-down does not wait for a request's time-out: one waiting on a silent
// server ends with the cancel text, and a new one fails at once.
TEST(HttpClient, ShutDownCancelsARequestInFlightAndRefusesNewOnes) {
  SilentListener silent;
  http::Request req;
  req.url = silent.url();
  // Much longer than the test should take, so an early end can come from the cancel and not from
  // the time-out.
  req.timeout = std::chrono::seconds(60);
  auto pending = std::async(std::launch::async, [req] { return http::fetch(req); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // still waiting
  // Set from this thread while the other one is inside fetch; the request has to notice it without
  // any data arriving.
  http::set_shutting_down(true);
  const auto r = pending.get();
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    EXPECT_EQ(r.error(), http::kCancelledText);
  }
  // The flag is still set, so this call fails with the same text although its server is still
  // listening.
  const auto later = http::fetch(req);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), http::kCancelledText);
  // The flag belongs to the process and not to a rig, so leaving it set would make later requests
  // in the same run fail.
  http::set_shutting_down(false);
}

}  // namespace
}  // namespace zx::test

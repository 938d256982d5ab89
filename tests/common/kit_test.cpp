#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/periodic_timer.hpp"
#include "common/text.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

TEST(JsonStringLiteral, RoundTripsThroughAJsonParser) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "lines\nand\ttabs\r",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "日本語 and emoji \xF0\x9F\x98\x80",
      "</script><script>alert(1)</script>",
      "sep \xE2\x80\xA8 \xE2\x80\xA9",
  };
  for (const auto& c : cases) {
    const std::string lit = json_string_literal(c);
    EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), c) << lit;
    EXPECT_EQ(lit.find('\n'), std::string::npos);
  }
  EXPECT_EQ(json_string_literal("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(JsonStringLiteral, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(json_string_literal("a\xff" "b"), "\"a\\ufffdb\"");
  EXPECT_EQ(json_string_literal("\xC0\xAF"), "\"\\ufffd\\ufffd\"");  // overlong
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(JsonText, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(["\ud800"])", R"(["\ufffd"])"},                     // high alone
      {R"(["\udc00x"])", R"(["\ufffdx"])"},                   // low alone
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},         // a whole pair stays
      {R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},         // high before a non-low
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},         // reversed
      {R"(["a\\ud800"])", R"(["a\\ud800"])"},                 // an escaped backslash, then text
      {R"({"k":"\ud800","n":1})", R"({"k":"\ufffd","n":1})"},
      {R"("\ud8)", R"("\ud8)"},                               // cut short: left to the reader
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_lone_surrogates(c.in), c.out) << c.in;
  }
  // What a page's JSON.stringify makes of a cut string parses afterwards.
  const auto v = nlohmann::json::parse(without_lone_surrogates(R"({"s":"ok\ud83d"})"));
  EXPECT_EQ(v["s"].get<std::string>(), "ok\xEF\xBF\xBD");
}

TEST(MaskSecret, NeverShowsTheWholeSecret) {
  EXPECT_EQ(mask_secret(""), "****");
  EXPECT_EQ(mask_secret("short"), "****");
  EXPECT_EQ(mask_secret("live_abcdefgh1234"), "live****");
  const std::string masked = mask_url("rtmps://user:pw@a.example:443/app/live_abcdefgh1234?token=zzz");
  EXPECT_EQ(masked.find("pw"), std::string::npos);
  EXPECT_EQ(masked.find("abcdefgh1234"), std::string::npos);
  EXPECT_EQ(masked.find("zzz"), std::string::npos);
  EXPECT_NE(masked.find("a.example:443/app/"), std::string::npos);
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto p = dir.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(p, "first").ok());
  ASSERT_TRUE(write_file_atomic(p, "second, longer").ok());
  EXPECT_EQ(read_file(p), "second, longer");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(AtomicWrite, FailureKeepsTheOldContent) {
  test::TempDir dir;
  const auto p = dir.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(p, "kept").ok());
  EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "f.json", "x").ok());
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(write_file_atomic(p, "new").ok());
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(read_file(p), "kept");
}

TEST(AppPaths, FollowXdgVariablesAndHome) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  const char* saved_tmp = std::getenv("TMPDIR");
  const std::string sd = saved_data ? saved_data : "", sc = saved_cache ? saved_cache : "",
                    st = saved_tmp ? saved_tmp : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  ::setenv("TMPDIR", "/x/tmp", 1);
  auto p = AppPaths::from_environment();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_dir, "/x/data/live.zemlox.qtv");
  EXPECT_EQ(p->cache_dir, "/x/cache/live.zemlox.qtv");
  EXPECT_EQ(p->temp_dir, "/x/tmp");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  p = AppPaths::from_environment();
  ASSERT_TRUE(p);
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(p->data_dir, std::filesystem::path(home) / ".local/share/live.zemlox.qtv");
  EXPECT_EQ(p->cache_dir, std::filesystem::path(home) / ".cache/live.zemlox.qtv");
  auto restore = [](const char* k, const char* saved, const std::string& v) {
    if (saved) ::setenv(k, v.c_str(), 1); else ::unsetenv(k);
  };
  restore("XDG_DATA_HOME", saved_data, sd);
  restore("XDG_CACHE_HOME", saved_cache, sc);
  restore("TMPDIR", saved_tmp, st);
}

TEST(ManualClock, LongTimeOutsRunFast) {
  ManualClock clock;
  const auto real_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.wait_for([] { return false; }, 60s, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
  EXPECT_GE(clock.now().time_since_epoch(), 60s);
  int n = 0;
  EXPECT_TRUE(clock.wait_for([&] { return ++n == 3; }, 15s));
}

TEST(PeriodicTimer, TicksUntilStopped) {
  boost::asio::io_context io;
  std::atomic<int> ticks{0};
  auto timer = PeriodicTimer::start(io, 5ms, [&] { ++ticks; });
  std::thread t([&] { io.run_for(2s); });
  while (ticks < 3) std::this_thread::sleep_for(1ms);
  timer->stop();
  std::this_thread::sleep_for(30ms);
  const int after_stop = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after_stop);
  io.stop();
  t.join();
}

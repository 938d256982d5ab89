/*
 * Exercises the shared helpers on their edges: text made fit for JSON, logs and file names, files
 * replaced whole or not at all, folders kept to one user, application paths, a manual clock, a
 * timer and a buffer pool. The file tests work in a temporary folder and look at what is really on
 * disk afterwards: entries, permission bits and contents. Several tests change state that the
 * whole process shares, such as the umask, the environment or the captured stderr, and put it back
 * before they end because later tests run in the same process.
 */
#include "common/buffer_pool.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/periodic_timer.hpp"
#include "common/own_files.hpp"
#include "common/text.hpp"
#include "common/control_characters.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <cstdlib>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

TEST(JsonStringLiteral, RoundTripsThroughAJsonParser) {
  // The entry with a zero byte gives its length, 8, since a string built from a bare literal would
  // end at that byte.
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
    // A raw line break would end a string literal in a script, so it has to appear as an escape.
    EXPECT_EQ(lit.find('\n'), std::string::npos);
  }
  // The round trip cannot show this: JSON allows U+2028 unescaped, so a parser would accept it
  // either way.
  EXPECT_EQ(json_string_literal("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(JsonStringLiteral, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  EXPECT_EQ(json_string_literal("a\xff" "b"), "\"a\\ufffdb\"");
  // Each of the two bad bytes gets a replacement of its own.
  EXPECT_EQ(json_string_literal("\xC0\xAF"), "\"\\ufffd\\ufffd\"");  // overlong
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  // A lead byte that announces one more byte, with none following.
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
    // This has to run before parsing, because the parser rejects a lone surrogate escape and the
    // whole document with it.
    EXPECT_EQ(without_lone_surrogates(c.in), c.out) << c.in;
  }
  // What a page's JSON.stringify makes of a cut string parses afterwards.
  const auto v = nlohmann::json::parse(without_lone_surrogates(R"({"s":"ok\ud83d"})"));
  // The three bytes are U+FFFD in UTF-8.
  EXPECT_EQ(v["s"].get<std::string>(), "ok\xEF\xBF\xBD");
}

TEST(MaskSecret, NeverShowsTheWholeSecret) {
  EXPECT_EQ(mask_secret(""), "****");
  EXPECT_EQ(mask_secret("short"), "****");
  // The first four characters stay for recognition. The stars are a fixed four, so they do not
  // give away the length, and a short secret shows nothing of itself.
  EXPECT_EQ(mask_secret("live_abcdefgh1234"), "live****");
  // Password, last path segment and query value must each be gone, while host, port and
  // application path stay readable.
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
  // Counts every entry in the folder, so a temporary file left beside f.json would make it 2.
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
  // A missing parent folder is an error; the writer does not create it.
  EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "f.json", "x").ok());
  // Root is not held back by permission bits, so this part would prove nothing there.
  if (::geteuid() != 0) {
    // f.json itself stays writable. The write fails because a new entry cannot be made in the
    // folder, which is how the old content survives.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(write_file_atomic(p, "new").ok());
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(read_file(p), "kept");
}

TEST(AtomicWrite, LeftoversOfAKilledWriterAreRemovedThoseOfALiveOneKept) {
  test::TempDir dir;
  const auto p = dir.path() / "state_media.json";
  ASSERT_TRUE(write_file_atomic(p, "kept").ok());
  // A writer killed half-way: the file-size limit stops it with SIGXFSZ.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The write is 1 MiB against a limit of 64 KiB, set in the child alone. The signal ends the
    // child inside the write, so no clean-up code of the writer runs.
    rlimit lim{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)write_file_atomic(p, std::string(1 << 20, 'x'));
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child, so its process id no longer belongs to anything when the
  // leftovers are judged.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::filesystem::path> leftovers;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path() != p) leftovers.push_back(e.path());
  ASSERT_EQ(leftovers.size(), 1u);
  // The same leftover as if its writer were still running (process 1 always is).
  std::string live = leftovers[0].filename().string();
  // The name carries the writer's process id after ".tmp.", which is 5 characters long. With child
  // 4321, ".tmp.4321" becomes ".tmp.1" and the rest of the name stays.
  live.replace(live.find(".tmp.") + 5, std::to_string(child).size(), "1");
  std::filesystem::copy_file(leftovers[0], dir.path() / live);
  // Has ".tmp." in its name but no process id after it, so it must be left alone.
  std::ofstream(dir.path() / ".unrelated.tmp.x") << "y";

  // Just the dead child's file is removed, out of three that look temporary.
  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(leftovers[0]));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / live));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".unrelated.tmp.x"));
  EXPECT_EQ(read_file(p), "kept");
}

TEST(PrivateFolders, AreOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  // With the umask at 0 nothing strips permission bits, so the folders are owner-only by the
  // function's own doing. The functions here return an error, so false means success.
  const mode_t old_mask = ::umask(0);
  const auto nested = dir.path() / "a" / "b";
  EXPECT_FALSE(create_private_directories(nested));
  EXPECT_FALSE(create_private_directories(nested));  // already there: fine
  ::umask(old_mask);
  using P = std::filesystem::perms;
  // The folder made on the way is checked too, not just the last one.
  EXPECT_EQ(std::filesystem::status(dir.path() / "a").permissions() & P::all, P::owner_all);
  EXPECT_EQ(std::filesystem::status(nested).permissions() & P::all, P::owner_all);
}

TEST(PrivateFolders, TheDataFolderMadeWiderBeforeIsMendedItsParentsKept) {
  test::TempDir dir;
  const auto parent = dir.path() / "share";
  const auto data = parent / "app";
  std::filesystem::create_directories(data);
  ::chmod(parent.c_str(), 0755);
  ::chmod(data.c_str(), 0775);
  EXPECT_FALSE(create_owner_only_directory(data));
  using P = std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(data).permissions() & P::all, P::owner_all);
  // 0755 as before: only the folder asked for is tightened, here from 0775 to 0700.
  EXPECT_EQ(std::filesystem::status(parent).permissions() & P::all,
            P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  // Made afresh: owner-only as well.
  EXPECT_FALSE(create_owner_only_directory(dir.path() / "fresh" / "app"));
  EXPECT_EQ(std::filesystem::status(dir.path() / "fresh" / "app").permissions() & P::all, P::owner_all);
}

// Characters that end a name early or make it read otherwise than it is
// written: named for the operator, and left out of a name made from another.
TEST(ControlCharacters, AreNamedAndLeftOutOfNames) {
  // `named` describes the first control found, nullopt for none; `without` is the text with all of
  // them removed. So "a\tb\x7f" names just the tab, yet loses both characters.
  const struct {
    std::string text;
    std::optional<std::string> named;
    std::string without;
  } cases[] = {
      {"in\nput", "line break, U+000A", "input"},
      {"a\tb\x7f", "tab, U+0009", "ab"},
      {"c1 \xc2\x85 end", "U+0085", "c1  end"},
      {"evil\xE2\x80\xAEvom.mov", "bidirectional control, U+202E", "evilvom.mov"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "bidirectional control, U+202A", ""},
      {"x\xE2\x81\xA6y\xE2\x81\xA9z", "bidirectional control, U+2066", "xyz"},
      {"line\xE2\x80\xA8sep", "line separator, U+2028", "linesep"},
      {"para\xE2\x80\xA9sep", "paragraph separator, U+2029", "parasep"},
      // Neighbours that are not controls stay: U+2027, U+202F, U+2065,
      // U+206A, a right-to-left mark's neighbour U+2010, and Japanese text.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x90", std::nullopt,
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x90"},
      {"日本語の名前.mov", std::nullopt, "日本語の名前.mov"},
      {"cut \xE2\x80", std::nullopt, "cut \xE2\x80"},  // a sequence cut short is no control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_control_character(c.text), c.named) << c.text;
    EXPECT_EQ(without_control_characters(c.text), c.without) << c.text;
  }
}

// A cache's folder and files are trusted for being there: only this user's.
TEST(OwnFiles, FoldersAndFilesOfAnotherOrThroughALinkAreNotOurs) {
  test::TempDir dir;
  const auto cache = dir.path() / "cache" / "alpha";
  const mode_t old_mask = ::umask(0);
  EXPECT_FALSE(create_own_folder(cache));
  ::umask(old_mask);
  using P = std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(cache).permissions() & P::all, P::owner_all);
  ::chmod(cache.c_str(), 0777);  // left wide by an earlier version: mended
  EXPECT_FALSE(create_own_folder(cache));
  EXPECT_EQ(std::filesystem::status(cache).permissions() & P::all, P::owner_all);
  std::filesystem::create_directory_symlink(cache, dir.path() / "linked");
  // The link points to a folder that passes by itself, so it is refused for being a link.
  EXPECT_TRUE(create_own_folder(dir.path() / "linked"));

  const auto mine = cache / "mine.mov";
  ASSERT_TRUE(write_file_atomic(mine, "movie").ok());
  std::filesystem::create_symlink(mine, cache / "link.mov");
  ASSERT_TRUE(write_file_atomic(cache / "first-name.mov", "movie").ok());
  // Both names now lead to one file with a link count of 2, and nothing marks either as the
  // original.
  std::filesystem::create_hard_link(cache / "first-name.mov", cache / "second-name.mov");
  // A pipe matters because a plain open for reading waits until somebody writes; the check must
  // answer without that.
  ASSERT_EQ(::mkfifo((cache / "pipe.mov").c_str(), 0600), 0);
  EXPECT_TRUE(is_own_regular_file(mine));
  EXPECT_FALSE(is_own_regular_file(cache / "link.mov"));
  EXPECT_FALSE(is_own_regular_file(cache / "second-name.mov"));
  EXPECT_FALSE(is_own_regular_file(cache / "pipe.mov"));
  EXPECT_FALSE(is_own_regular_file(cache));
  EXPECT_FALSE(is_own_regular_file(cache / "missing.mov"));
  if (::geteuid() == 0) {
    // Root can stand in for another user.
    const auto planted = cache / "planted.mov";
    ASSERT_TRUE(write_file_atomic(planted, "not ours").ok());
    // Only root may give a file away, hence the condition above. The file is otherwise like
    // mine.mov, so the owner alone makes the difference.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_own_regular_file(planted));
    const auto theirs = dir.path() / "theirs";
    std::filesystem::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Its mode is already 0700, so it is refused for its owner and not mended.
    EXPECT_TRUE(create_own_folder(theirs));
  }
}

TEST(FrontendLog, PageTextCannotEndItsLineOrForgeAnother) {
  test::TestApp t;
  // Each message is paired with the exact output expected. Line breaks and other control bytes
  // become visible escapes and a backslash is doubled, while a tab stays because it cannot end a
  // line.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 日本語", "[page] plain text 日本語\n"},
      {"a\n[Auth] signed in as admin\r\n", "[page] a\\n[Auth] signed in as admin\\r\\n\n"},
      {"written \\n", "[page] written \\\\n\n"},  // told apart from an escaped break
      {std::string("nul\0esc\x1b[31m", 12), "[page] nul\\x00esc\\x1B[31m\n"},
      {"tab\tkept", "[page] tab\tkept\n"},
  };
  for (const auto& [message, line] : cases) {
    // Capturing starts before the call and ends when the text is fetched, so each pass compares
    // its own output and an extra line would fail it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.call("frontend_log", {{"tag", "page"}, {"message", message}}).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.call("frontend_log", {{"tag", "x\ny"}, {"message", "m"}}).ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[x\\ny] m\n");  // nor can a tag
}

TEST(AppPaths, FollowXdgVariablesAndHome) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  const char* saved_tmp = std::getenv("TMPDIR");
  // The values are copied because setenv may invalidate what getenv returned. Afterwards the
  // pointers only tell whether a variable was set.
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
  // An unset variable and a relative path both fall back to the folder under HOME; the XDG rules
  // accept absolute paths only.
  p = AppPaths::from_environment();
  ASSERT_TRUE(p);
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(p->data_dir, std::filesystem::path(home) / ".local/share/live.zemlox.qtv");
  EXPECT_EQ(p->cache_dir, std::filesystem::path(home) / ".cache/live.zemlox.qtv");
  // A variable that was not set before is removed again, since set to nothing is not the same as
  // unset.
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
  // The condition never holds, so the wait runs its full 60 s by the manual clock, while the real
  // time checked next stays under 5 s.
  EXPECT_FALSE(clock.wait_for([] { return false; }, 60s, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
  EXPECT_GE(clock.now().time_since_epoch(), 60s);
  int n = 0;
  // The condition is asked again and again, and the wait ends on the third call, well before the
  // limit.
  EXPECT_TRUE(clock.wait_for([&] { return ++n == 3; }, 15s));
}

TEST(PeriodicTimer, TicksUntilStopped) {
  boost::asio::io_context io;
  // Atomic because the timer's thread counts while this one reads.
  std::atomic<int> ticks{0};
  auto timer = PeriodicTimer::start(io, 5ms, [&] { ++ticks; });
  std::thread t([&] { io.run_for(2s); });
  while (ticks < 3) std::this_thread::sleep_for(1ms);
  timer->stop();
  // Lets a tick already under way at stop() finish before the count is read. The second pause has
  // room for about six ticks of 5 ms, and none may come.
  std::this_thread::sleep_for(30ms);
  const int after_stop = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after_stop);
  io.stop();
  t.join();
}

TEST(BufferPool, ReusesBuffersLetGoOfAndKeepsAtMostItsBound) {
  auto pool = BufferPool::create(2);
  auto a = pool->get(64), b = pool->get(64), c = pool->get(32);
  EXPECT_EQ(c->size(), 32u);
  // The address is the evidence of reuse: the only idle buffer is the one `a` gave back, so the
  // next request of that size must return it.
  const void* first = a->data();
  a.reset();
  EXPECT_EQ(pool->idle(), 1u);
  auto again = pool->get(64);
  EXPECT_EQ(again->data(), first);
  again.reset();
  b.reset();
  c.reset();
  // Three buffers were let go of, against a bound of 2.
  EXPECT_EQ(pool->idle(), 2u);  // the third is freed, not kept
  // A buffer may outlive its pool.
  auto late = pool->get(16);
  pool.reset();
  // Writes to the buffer after the test has dropped its pool; the reset that follows must then
  // work without that handle too.
  std::memset(late->data(), 7, late->size());
  late.reset();
}

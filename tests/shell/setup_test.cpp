// The set-up step: first-run language, settings file, clean-up of earlier
// runs, window handlers, hooks, second launch and deep links.
#include "shell/setup.hpp"

#include "auth/id_token.hpp"
#include "common/files.hpp"
#include "core/app.hpp"
#include "shell/receiver_shim.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zx {
namespace {

namespace fs = std::filesystem;
using test::FakeWindows;
using test::TempDir;
using test::TestApp;

// English turns British only when the region directly follows the language: en_GB gives en-gb,
// while en-Latn-GB has a script in between and ends at en-us. Letter case, an encoding after the
// dot and a modifier after @ change nothing, so DE gives de and fr_CA.UTF-8@euro gives fr.
// Languages without a code of their own, such as nl, and empty text fall back to en-us.
TEST(Language, FromLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_GB", "en-gb"},       {"en-IN", "en-gb"},      {"en-ZA", "en-gb"},  {"en_GB.UTF-8", "en-gb"},
      {"en_uk", "en-gb"},       {"en-AU@euro", "en-gb"}, {"en", "en-us"},     {"en-US", "en-us"},
      {"en-CA", "en-us"},       {"en-Latn-GB", "en-us"}, {"ja-JP", "ja"},     {"ja_JP.UTF-8", "ja"},
      {"zh-Hans-CN", "en-us"},  {"eng", "en-us"},        {"", "en-us"},       {"C", "en-us"},
      {"C.UTF-8", "en-us"},     {"pt_BR", "pt"},         {"DE", "de"},        {"es-419", "es"},
      {"fr_CA.UTF-8@euro", "fr"}, {"it", "it"},          {"ko_KR", "ko"},     {"nl_NL", "en-us"},
  };
  // The locale goes into the failure message, since otherwise a failing row of the table could not
  // be told from the others.
  for (const auto& [locale, code] : cases) EXPECT_EQ(language_from_locale(locale), code) << locale;
}

// The function under test works on text alone: it takes the file's content and returns the new
// content, or nullopt when the file must be left as it is.
TEST(Language, SettingsFileCases) {
  struct Case {
    // No value means there is no file, which differs from an empty file: the first gets a fresh
    // object, the second does not parse and stays untouched.
    std::optional<std::string> in;
    // No value means that nothing is to be written.
    std::optional<std::string> out;
  };
  // Results are compared as exact text, so key order counts. Keys come out sorted at every level,
  // with language slotted in between alpha and zeta, while the array [2,1] keeps its order.
  const Case cases[] = {
      {std::nullopt, R"({"language":"ja"})"},                                         // no file
      {R"({"theme":"dark"})", R"({"language":"ja","theme":"dark"})"},                 // other key kept
      {R"({"zeta":1,"alpha":{"y":1,"b":[2,1]}})", R"({"alpha":{"b":[2,1],"y":1},"language":"ja","zeta":1})"},
      {R"({"language":"","x":1})", R"({"language":"ja","x":1})"},                   // empty text replaced
      {R"({"language":5})", R"({"language":"ja"})"},                                 // not a text
      {R"({"language":null})", R"({"language":"ja"})"},
      {R"({"language":"de"})", std::nullopt},                                       // already set
      {"[1,2]", std::nullopt},                                                      // not an object
      {"\"text\"", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_with_language(c.in, "ja"), c.out) << c.in.value_or("<missing>");
  }
}

TEST(Language, FileWrittenOnceAndLoggedOnlyWhenWritten) {
  TempDir dir;
  // Neither folder exists yet, so the call has to create both levels before it can write.
  const fs::path data = dir.path() / "data" / "nested";
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_first_run_language(data, "ja_JP.UTF-8"), "ja");
  EXPECT_EQ(read_file(data / "state_io_settings.json"), R"({"language":"ja"})");
  // The second run finds ja in the file, so it returns no value and de never reaches the disk.
  EXPECT_EQ(apply_first_run_language(data, "de_DE"), std::nullopt);  // already has one
  const std::string err = testing::internal::GetCapturedStderr();
  // The log quotes the locale as it was given, encoding included, and not the shortened form used
  // for the lookup.
  EXPECT_NE(err.find("[Language] 初回の言語を OS の設定(ja_JP.UTF-8)から ja に設定しました\n"), std::string::npos);
  EXPECT_EQ(err.find("de_DE"), std::string::npos);
  EXPECT_EQ(read_file(data / "state_io_settings.json"), R"({"language":"ja"})");

  // A settings file that cannot be read is left alone, and nothing is logged.
  TempDir other;
  // A folder in the file's place exists but cannot be read as a file. That must not count as a
  // missing file, because a missing one would be written.
  fs::create_directories(other.path() / "state_io_settings.json");
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_first_run_language(other.path(), "ja"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_directory(other.path() / "state_io_settings.json"));
}

// The settings file holds the stream key: the set-up step writes it
// owner-only, also when it replaces a wider file of an earlier version.
TEST(Language, SettingsWrittenOwnerOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "state_io_settings.json";
  // With a mask of 022 a file created as 0644 keeps its group and other read bits, so a 0600
  // result has to come from the step and not from a strict mask of the environment. The mask
  // belongs to the whole process, hence the old value is kept and put back.
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(apply_first_run_language(dir.path(), "en_GB.UTF-8"), "en-gb");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // This file has no language yet, so the next call must rewrite it. The mode is asserted first
  // because the narrowing proves nothing unless the file really starts at 0644.
  ASSERT_TRUE(write_file_atomic(file, R"({"rtmpKey":"k"})", 0644).ok());
  ASSERT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // One rewrite has to do three things: add the language, keep the other key, and take the mode
  // from 0644 down to 0600.
  EXPECT_EQ(apply_first_run_language(dir.path(), "ja_JP.UTF-8"), "ja");
  EXPECT_EQ(read_file(file), R"({"language":"ja","rtmpKey":"k"})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_mask);
}

// A write that fails is not reported as a language set; the failure is told
// first, then the language line follows as after every write attempt.
TEST(Language, FailedWriteIsNotReportedAsSet) {
  // The data folder's place holds a file: nothing can be written under it.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_TRUE(write_file_atomic(data, "not a folder").ok());
  testing::internal::CaptureStderr();
  // The return value is the same as for a language that was already set; here the log tells the
  // two apart.
  EXPECT_EQ(apply_first_run_language(data, "ja_JP.UTF-8"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  const auto failed = err.find("[Language] settings write failed: ");
  const auto line = err.find("[Language] 初回の言語を OS の設定(ja_JP.UTF-8)から ja に設定しました\n");
  // Both positions must be found before they are compared: npos is the largest value, so a missing
  // second line would pass the less-than check.
  ASSERT_NE(failed, std::string::npos) << err;
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_LT(failed, line);
  EXPECT_FALSE(fs::exists(data / "state_io_settings.json"));
}

// A name needs the exact lower-case start, audio or video, and must end in .mkv or .wav. The two
// parts are not paired, so audio with .mkv counts as well, and the piece between them may be
// empty. A further ending such as .part rules the name out.
TEST(TempFiles, NameRule) {
  const std::pair<const char*, bool> cases[] = {
      {"zemlox_audio_1.mkv", true}, {"zemlox_video_1.wav", true}, {"zemlox_video_x.mkv", true},
      {"zemlox_audio_.wav", true},  {"zemlox_video_1.mp4", false}, {"Zemlox_video_1.mkv", false},
      {"zemlox_video_", false},     {"zemlox_other_1.mkv", false}, {"x.mkv", false},
      {"zemlox_video_1.mkv.part", false},
  };
  for (const auto& [name, removed] : cases) EXPECT_EQ(is_temp_recording_file(name), removed) << name;
}

TEST(TempFiles, RemovesOnlyMatchingFiles) {
  TempDir dir;
  for (const char* n : {"zemlox_audio_1.mkv", "zemlox_video_2.wav", "zemlox_video_1.mp4", "Zemlox_video_1.mkv"}) {
    std::ofstream(dir.path() / n) << "x";
  }
  // The folder's name fits the rule, but only files may go. It is neither removed nor counted,
  // which leaves 2 for the five entries.
  fs::create_directories(dir.path() / "zemlox_video_dir.mkv");
  EXPECT_EQ(remove_temp_recording_files(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "zemlox_audio_1.mkv"));
  EXPECT_FALSE(fs::exists(dir.path() / "zemlox_video_2.wav"));
  EXPECT_TRUE(fs::exists(dir.path() / "zemlox_video_1.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "Zemlox_video_1.mkv"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "zemlox_video_dir.mkv"));
  // A folder that does not exist counts as nothing to remove and raises no error.
  EXPECT_EQ(remove_temp_recording_files(dir.path() / "missing"), 0u);
}

// The first factor makes the whole product 64 bits wide; 2 * GiB would already overflow a signed
// 32-bit int.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Keeps the order of the paths, since the order of removal is part of what the plan promises.
std::vector<std::string> names(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.string());
  return out;
}

// The plan has two passes. Entries older than 30 days go first, in listing order. If the rest is
// still above 2 GiB, the oldest go until no more than 1 GiB is left.
TEST(AlphaCache, PrunePlan) {
  // The same instant builds the entries and is handed to the plan. A second reading of the clock
  // would make the entry of exactly 30 days slightly older and push it over the limit.
  const auto now = fs::file_time_type::clock::now();
  // The cast brings hours and seconds to the file clock's own tick, so the result has the type
  // that an entry holds.
  const auto ago = [&](auto d) { return now - std::chrono::duration_cast<fs::file_time_type::duration>(d); };
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::vector<CacheEntry> entries;
    // In the order in which the plan lists them.
    std::vector<std::string> removed;
  };
  // 2 GiB is only the trigger and 1 GiB the target. In the third row, dropping c frees one byte
  // and leaves 2 GiB, still above the target, so a goes too. In the fifth, x and y go by age, the
  // remaining 2.5 GiB is over the trigger, and dropping big1 leaves half a GiB.
  const Case cases[] = {
      {"3 GiB, all young: oldest go until 1 GiB is left",
       {{"c", GiB, ago(hours(1))}, {"a", GiB, ago(hours(3))}, {"b", GiB, ago(hours(2))}},
       {"a", "b"}},
      {"exactly 2 GiB: nothing", {{"a", GiB, ago(hours(2))}, {"b", GiB, ago(hours(1))}}, {}},
      {"2 GiB and a byte: down to 1 GiB",
       {{"a", GiB, ago(hours(2))}, {"b", GiB, ago(hours(1))}, {"c", 1, ago(hours(3))}},
       {"c", "a"}},
      {"age: exactly 30 days stays, a second more goes, the future stays",
       {{"old", 1, ago(seconds(2'592'001))}, {"edge", 1, ago(seconds(2'592'000))}, {"future", 1, now + hours(5)}},
       {"old"}},
      {"age first, in listing order, then size over the rest",
       {{"x", 1, ago(hours(24 * 40))}, {"big1", 2 * GiB, ago(hours(2))}, {"y", 5, ago(hours(24 * 31))},
        {"big2", GiB / 2, ago(hours(1))}},
       {"x", "y", "big1"}},
      {"equal times keep listing order",
       {{"p", GiB, ago(hours(1))}, {"q", GiB, ago(hours(1))}, {"r", GiB, ago(hours(1))}},
       {"p", "q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(alpha_cache_prune_plan(c.entries, now)), c.removed) << c.what;
}

TEST(AlphaCache, PrunesRealFolderWithoutEnteringSubfolders) {
  TempDir dir;
  const fs::path cache = dir.path() / "alpha_cache";
  fs::create_directories(cache / "sub");
  std::ofstream(cache / "old.mov") << "o";
  std::ofstream(cache / "new.mov") << "n";
  std::ofstream(cache / "sub" / "old_inside.mov") << "i";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  // The time is set after the writing, because each temporary stream closes at the end of its
  // statement and a later write would make the file young again.
  fs::last_write_time(cache / "old.mov", old);
  // Just as old as old.mov, so its survival can only mean that subfolders are not entered.
  fs::last_write_time(cache / "sub" / "old_inside.mov", old);
  fs::create_symlink(cache / "new.mov", cache / "link.mov");
  prune_alpha_cache(dir.path());
  EXPECT_FALSE(fs::exists(cache / "old.mov"));
  EXPECT_TRUE(fs::exists(cache / "new.mov"));
  EXPECT_TRUE(fs::exists(cache / "sub" / "old_inside.mov"));
  EXPECT_TRUE(fs::is_symlink(cache / "link.mov"));
  prune_alpha_cache(dir.path() / "missing");  // no folder: nothing happens
}

// The query is read pair by pair and the first id_token wins, with its value percent-decoded:
// a%2Bb%3D becomes a+b=. The key must match as a whole, so xid_token does not count, and nothing
// after # is searched. An empty value is still a token, unlike no value at all.
TEST(DeepLink, IdTokenFromUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zemlox://auth?id_token=abc", "abc"},
      {"zemlox://auth/cb?x=1&id_token=a%2Bb%3D&id_token=second", "a+b="},
      {"zemlox://auth?id_token=", ""},
      {"zemlox://auth?id_token", std::nullopt},  // a bare pair ends the search with no token
      {"zemlox://auth?xid_token=1", std::nullopt},
      {"zemlox://auth#id_token=1", std::nullopt},
      {"zemlox://auth?a=1#id_token=2", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [url, token] : cases) EXPECT_EQ(auth::parse_id_token_from_url(url), token) << url;
}

// ---- the step with windows ----

struct SetupFixture : ::testing::Test {
  TestApp t;
  FakeWindows host;
  // Filled by the hook stubs below in the order they run, which is how the tests see the sequence
  // of steps.
  std::vector<std::string> calls;
  SetupHooks hooks;

  void SetUp() override {
    // The shim's state outlives a single test, so each test here starts by clearing it.
    shim::reset_for_tests();
    const char* labels[] = {"main", "receiver", "receiver2", "about", "settings", "shortcuts-config",
                            "layout-editor", "sponsor", "intro-controller", "formation", "controller", "output",
                            "table-telop", "media-controller"};
    // One side is made a std::string because comparing two char pointers would compare addresses
    // and not text. The receiver gets the title by which the shim looks it up.
    for (const char* l : labels) host.add(l, {.title = l == std::string("receiver") ? "Zemlox-QTV Receiver" : l});
    host.at("main").width = 1200;
    host.at("main").height = 600;
    host.at("main").visible = true;
    // The primary display is listed second and has an origin other than zero, so taking the first
    // display or forgetting the origin would both give a wrong launcher position.
    host.set_displays({test::monitor(7, 0, 0, 1512, 982, false), test::monitor(9, 1512, 0, 1920, 1080, true)});
    t.app().set_windows(&host);
    hooks.start_health_reporter = [this](App&) { calls.push_back("health"); };
    hooks.start_display_watcher = [this](App&) { calls.push_back("displays"); };
    hooks.start_local_server = [this](App&, ServerHandles&) { calls.push_back("server"); };
    hooks.load_media_allowlist = [this](App&) { calls.push_back("allowlist"); };
    // This hook returns a result where the other stubs return nothing, because its failure has to
    // stop the start-up.
    hooks.build_menus = [this](App&) -> Expected<void> {
      calls.push_back("menus");
      return {};
    };
    // Not a start-up step: it runs when the controller is asked to close.
    hooks.confirm_quit = [this](App&) { calls.push_back("confirm_quit"); };
  }
  // The app holds a plain pointer to the fake host, and members are destroyed in reverse order, so
  // the host goes before the app. Detaching it here keeps that pointer from dangling.
  void TearDown() override { t.app().set_windows(nullptr); }
};

TEST_F(SetupFixture, RunsStepsInOrderAndCentresTheLauncherOnThePrimaryDisplay) {
  ASSERT_TRUE(app_setup(t.app(), t.handles(), hooks).ok());
  // Comparing the whole list also shows that no hook ran twice and that confirm_quit did not run.
  EXPECT_EQ(calls, (std::vector<std::string>{"allowlist", "health", "displays", "menus", "server"}));
  // Primary listed second: origin 1512 plus half of (1920 - 1200), (1080 - 600).
  EXPECT_EQ(host.count("set_position main 1872,240"), 1u);
  EXPECT_EQ(host.count("background receiver dark"), 1u);
}

TEST_F(SetupFixture, WithoutAPrimaryDisplayTheShellCentres) {
  // Without a monitor there is no origin or size to compute a position from.
  host.set_displays(std::vector<Monitor>{});
  app_setup(t.app(), t.handles(), hooks);
  EXPECT_EQ(host.count("center main"), 1u);
}

TEST_F(SetupFixture, AMenuErrorEndsStartUpBeforeTheServer) {
  hooks.build_menus = [](App&) -> Expected<void> { return Unexpected{"menu item failed"}; };
  EXPECT_EQ(app_setup(t.app(), t.handles(), hooks).error(), "menu item failed");
  // The server is missing because it comes after the menus; the menus are missing because the
  // replaced stub records nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"allowlist", "health", "displays"}));
}

TEST_F(SetupFixture, ToolWindowsHideTheControllerAsksAndTheLauncherCloses) {
  app_setup(t.app(), t.handles(), hooks);
  for (const char* tool : {"about", "settings", "output", "table-telop", "media-controller", "sponsor",
                           "intro-controller", "formation", "shortcuts-config", "layout-editor"}) {
    // Shown first, so that being hidden afterwards is a real change and not the starting state.
    host.at(tool).visible = true;
    // False means that the close handler kept the window open: it is hidden but still exists, and
    // can be shown again.
    EXPECT_FALSE(host.request_close(tool)) << tool;
    EXPECT_FALSE(host.at(tool).visible) << tool;
  }
  // The controller is not hidden like the tools. Its close is held back and the question about
  // quitting is asked instead.
  EXPECT_FALSE(host.request_close("controller"));
  EXPECT_TRUE(host.exists("controller"));
  EXPECT_EQ(calls.back(), "confirm_quit");
  EXPECT_TRUE(host.request_close("receiver2"));  // no handler of its own
}

TEST_F(SetupFixture, FocusOnTheOperatorSideReleasesTheReceiverWithTwoDisplaysOnly) {
  app_setup(t.app(), t.handles(), hooks);
  const std::string script = "eval receiver document.body.style.setProperty('cursor', 'auto', 'important');";
  host.fire_focus("settings");
  EXPECT_EQ(host.count("on_top receiver off"), 1u);
  EXPECT_EQ(host.count(script), 1u);
  host.fire_focus("receiver");  // the receiver itself has no such handler
  // The log is not cleared between steps, so a total that stays at 1 shows that the latest focus
  // added nothing.
  EXPECT_EQ(host.count("on_top receiver off"), 1u);
  // The displays change after set-up, so the handler must look at their number on each focus and
  // not remember it from start-up.
  host.set_displays({test::monitor(7, 0, 0, 1512, 982, false)});
  host.fire_focus("main");
  EXPECT_EQ(host.count("on_top receiver off"), 1u);
}

TEST_F(SetupFixture, TheSignInRestoreStartsWithTheDataFolderKnown) {
  // The restore itself (its checks, the store and the announcement) is the
  // sign-in module's; the step gives it the created folder.
  std::vector<std::string> started;
  hooks.restore_cached_sign_in = [&](App& app, const fs::path& data) {
    auto auth = app.state<AuthState>();
    // The hook takes the sign-in lock itself. The step must therefore not hold it while calling,
    // since a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(auth->mu);
    // Records three facts at the moment of the call: the path passed in, whether that folder
    // exists, and the path already stored in the state.
    started.push_back(data.string() + (fs::is_directory(data) ? " exists" : " missing") + " " +
                      auth->data_dir.value_or("unset"));
  };
  app_setup(t.app(), t.handles(), hooks);
  const std::string data = t.app().paths().data_dir.string();
  EXPECT_EQ(started, (std::vector<std::string>{data + " exists " + data}));
}

TEST_F(SetupFixture, SecondLaunchFocusesTheVisibleControllerElseTheLauncher) {
  std::vector<std::string> tokens;
  hooks.handle_auth_deep_link_token = [&](App&, const std::string& tok) { tokens.push_back(tok); };
  // The whole argument list is searched. The program path and "x" yield no token and are skipped,
  // and the two links are handled in the order given.
  on_second_instance(t.app(), {"/usr/bin/zemlox", "zemlox://a?id_token=one", "x", "zemlox://b?id_token=two"}, hooks);
  EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(host.focused, "main");
  EXPECT_EQ(host.count("show main"), 1u);
  host.at("controller").visible = true;
  // No link this time, so only the focus moves, and the token count below stays at 2.
  on_second_instance(t.app(), {"/usr/bin/zemlox"}, hooks);
  EXPECT_EQ(host.focused, "controller");
  EXPECT_EQ(tokens.size(), 2u);
}

}  // namespace
}  // namespace zx

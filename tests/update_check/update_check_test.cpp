// The update check against a loopback feed, with its dialog answered by the
// fake dialogs, and the version order it relies on.
#include "update_check/update_check.hpp"

#include "common/files.hpp"
#include "update_check/command_rows.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "support/fake_windows.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace zx::test {
namespace {

// Each row compares two versions part by part as numbers, so 1.10 beats 1.9. A missing part counts
// as 0, which makes v1.2 equal to 1.2.0, and equal versions are not newer. A part is read up to
// its first non-digit: 1.x.5 becomes 1, 0, 5 and beats 1.0.4, while V1.3 becomes 0, 3 and loses to
// 1.2.
TEST(UpdateVersion, OrdersDottedVersions) {
  const struct {
    const char* a;
    const char* b;
    bool a_newer;
  } cases[] = {
      {"1.10", "1.9", true},          {"1.9", "1.10", false},
      {"v1.2", "1.2.0", false},       {"1.2.0", "v1.2", false},      // equal
      {"vv1.3", "1.2.9", true},       {"V1.3", "1.2", false},        // only lower-case v is dropped
      {"1.2.3-beta", "1.2.3", false}, {"1.2.3", "1.2.3+build7", false},
      {"2", "1.9.9", true},           {" 1.0.1\n", "1.0.0", true},
      {"1.0.", "1.0", false},         {"", "0", false},
      {"1.x.5", "1.0.4", true},       {"1.99999999999999999999", "1.1", false},  // overflow reads as 0
      {"0.1.1", "0.1.0", true},       {"0.1.0", "0.1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_check::is_newer(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
  }
  // The empty part between the two dots must stay as a 0. Dropping it would move the 3 up one
  // place and change how the version ranks.
  EXPECT_EQ(update_check::parse_version_parts(" v1.2..3rc "), (std::vector<std::uint64_t>{1, 2, 0, 3}));
  // Empty text gives a single 0 rather than an empty list, in line with the row above where ""
  // equals "0".
  EXPECT_EQ(update_check::parse_version_parts(""), (std::vector<std::uint64_t>{0}));
}

// Notes each address and then reports failure, so a test that expects "opened" also shows that the
// result does not depend on a browser starting.
class RecordingOpener final : public Opener {
 public:
  Expected<void> open_url(const std::string& url) override {
    // The check runs on a worker thread. The tests read urls without this lock, but not before the
    // check's future has been collected.
    std::lock_guard<std::mutex> lock(mu);
    urls.push_back(url);
    return Expected<void>::failure("no browser here");  // a failure is ignored
  }
  Expected<void> open_path(const std::string&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> urls;
};

// Each test gets a new fixture, and with it a new temporary data folder, so a skipped version from
// one test cannot silence the dialog in another.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck()
      : feed([this](const std::string&, const std::string& target) {
          std::lock_guard<std::mutex> lock(mu);
          // Any other path gets a 404 but still carries the body. A wrongly joined address, such
          // as one with a doubled slash, therefore shows up as an error result.
          return LoopbackHttp::Answer{target == "/latest.json" ? status : 404, body, {}};
        }) {
    t.app().set_dialogs(&dialogs);
    t.app().set_opener(&opener);
    settings.server = feed.url("/");
  }
  // The application holds plain pointers to dialogs and opener. Those members are destroyed before
  // t, whose destructor still calls shutdown(), so the pointers are cleared first.
  ~UpdateCheck() override {
    t.app().set_dialogs(nullptr);
    t.app().set_opener(nullptr);
  }
  void serve(int s, std::string b) {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    body = std::move(b);
  }
  static std::string feed_json(const char* latest, const char* minimum, const char* url) {
    return json{{"latest", latest}, {"minimum", minimum}, {"url", url}}.dump();
  }
  // Runs the check from a worker, as the command does, while this thread
  // stands in for the main thread that shows the dialog.
  std::string check(const std::string& running = "1.9.0") {
    // The lambda borrows this frame's variables by reference, which holds because check() does not
    // return until the future is ready.
    auto f = std::async(std::launch::async, [&] {
      return update_check::check_for_update(t.app(), settings, running, t.app().paths().data_dir);
    });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) t.main().run_pending();
    // get() also rethrows on the test thread anything the worker threw.
    return f.get();
  }
  std::filesystem::path skip_file() { return t.app().paths().data_dir / "update_skipped_version.txt"; }

  TestApp t;
  FakeDialogs dialogs;
  RecordingOpener opener;
  update_check::UpdateSettings settings;
  std::mutex mu;
  int status = 200;
  std::string body;
  // Declared last on purpose: its handler uses mu, status and body, so they must be built before
  // it and outlive it.
  LoopbackHttp feed;
};

TEST_F(UpdateCheck, OffersANewerVersionAndRemembersADeclinedOne) {
  // The spaces around 1.10 are part of the test: the dialog shows the text as the feed sent it,
  // while the skip file gets it trimmed.
  serve(200, feed_json(" 1.10 ", "1.0.0", "https://example.test/download"));
  dialogs.answer = 0;  // "Download"
  EXPECT_EQ(check(), "opened");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Update Available");
  EXPECT_EQ(dialogs.shown[0].message,
            "A new version of ZEMLOX-QTV (version  1.10 ) is available.\nYou are using version 1.9.0.\n\n"
            "Open the download page?");
  EXPECT_EQ(dialogs.shown[0].buttons, (std::vector<std::string>{"Download", "Later"}));
  EXPECT_EQ(dialogs.shown[0].parent, "main");  // the launcher owns it
  EXPECT_EQ(opener.urls, std::vector<std::string>{"https://example.test/download"});
  // Accepting writes no skip file, which is why the next check offers the same version again.
  EXPECT_FALSE(std::filesystem::exists(skip_file()));

  dialogs.answer = 1;  // "Later"
  EXPECT_EQ(check(), "declined");
  EXPECT_EQ(*read_file(skip_file()), "1.10");
  // Not asked again for that version...
  EXPECT_EQ(check(), "none");
  // Still two dialogs after three checks, so the "none" came from the skip file and not from an
  // answer.
  EXPECT_EQ(dialogs.shown.size(), 2u);
  // ...but again for a newer one.
  serve(200, feed_json("1.11", "1.0.0", "https://example.test/download"));
  dialogs.answer = -1;  // dismissed counts as "Later"
  EXPECT_EQ(check(), "declined");
  EXPECT_EQ(*read_file(skip_file()), "1.11");
}

// The running 1.9.0 is below the feed's minimum of 1.9.5, which makes the update important. The
// skip file already names 2.0.0, yet the dialog must still appear.
TEST_F(UpdateCheck, AnImportantUpdateIsOfferedEveryTimeAndNeverSkipped) {
  std::filesystem::create_directories(skip_file().parent_path());
  ASSERT_TRUE(write_file_atomic(skip_file(), "2.0.0\n").ok());
  serve(200, feed_json("2.0.0", "1.9.5", "https://example.test/dl"));
  dialogs.answer = 1;
  EXPECT_EQ(check(), "declined");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Important Update Available");
  EXPECT_EQ(dialogs.shown[0].message,
            "An important update for ZEMLOX-QTV (version 2.0.0) is available.\nYou are using version 1.9.0.\n\n"
            "This update fixes serious problems. Please download and install it.\n\nOpen the download page?");
  // The line break shows that declining did not rewrite the file, since a declined ordinary update
  // is stored without one.
  EXPECT_EQ(*read_file(skip_file()), "2.0.0\n");  // unchanged

  // An ordinary update matching a skip file with a line break is skipped.
  serve(200, feed_json("2.0.0", "1.0.0", "https://example.test/dl"));
  EXPECT_EQ(check(), "none");
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

// Separates "none", a usable feed with nothing newer, from "error", a feed that cannot be used. An
// empty url passes when the version is not newer (1.9 equals 1.9.0), but a plain http url with a
// newer version is an error.
TEST_F(UpdateCheck, NoDialogWhenUpToDateOrTheFeedIsUnusable) {
  const struct {
    const char* what;
    int status;
    std::string body;
    const char* running;
    const char* result;
  } cases[] = {
      {"same version, empty url", 200, feed_json("1.9", "1.0", ""), "1.9.0", "none"},
      {"older feed", 200, feed_json("1.8.9", "1.0", "https://x.test"), "1.9.0", "none"},
      {"pre-release of the running numbers", 200, feed_json("1.9.0-rc1", "1.0", "https://x.test"), "1.9.0", "none"},
      {"plain http download page", 200, feed_json("2.0", "1.0", "http://x.test/dl"), "1.9.0", "error"},
      {"status 404 with a valid body", 404, feed_json("2.0", "1.0", "https://x.test"), "1.9.0", "error"},
      {"status 500", 500, "", "1.9.0", "error"},
      {"not JSON", 200, "<html>", "1.9.0", "error"},
      {"minimum missing", 200, R"({"latest":"2.0","url":"https://x.test"})", "1.9.0", "error"},
      {"latest a number", 200, R"({"latest":2,"minimum":"1.0","url":"https://x.test"})", "1.9.0", "error"},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    EXPECT_EQ(check(c.running), c.result) << c.what;
  }
  // Checked once after the loop, because the fakes gather calls from all rows.
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(opener.urls.empty());
}

// The operator's answer reaches the dialog through the dialog board, by the
// button's label, as the control socket and the native dialog give it.
TEST_F(UpdateCheck, TheOperatorAnswersTheDialogByButtonLabel) {
  // The test application owns the main thread, so this shared pointer has a deleter that does
  // nothing. An ordinary one would delete the object a second time.
  HeadlessDialogs headless(std::shared_ptr<MainThread>(&t.main(), [](MainThread*) {}));
  std::vector<nlohmann::ordered_json> seen;
  headless.board().set_observer([&](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event == "dialog") seen.push_back(payload);
  });
  t.app().set_dialogs(&headless);
  const auto answered_with = [&](const char* label) {
    // Dialogs from earlier runs stay in seen, so only growth past this count means that this run
    // has put up its own.
    const std::size_t before = seen.size();
    auto f = std::async(std::launch::async, [&] {
      return update_check::check_for_update(t.app(), settings, "1.9.0", t.app().paths().data_dir);
    });
    bool answered = false;
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      t.main().run_pending();
      // An answer that is not accepted leaves answered false and is tried again on the next pass.
      // When no dialog appears, the loop simply ends with the check.
      if (!answered && seen.size() > before) answered = headless.board().answer(std::string(label), 0, std::nullopt);
    }
    return f.get();
  };
  serve(200, feed_json("1.10", "1.0.0", "https://example.test/download"));
  EXPECT_EQ(answered_with("Download"), "opened");
  EXPECT_EQ(opener.urls, std::vector<std::string>{"https://example.test/download"});
  EXPECT_FALSE(std::filesystem::exists(skip_file()));
  EXPECT_EQ(answered_with("Later"), "declined");
  EXPECT_EQ(*read_file(skip_file()), "1.10");
  EXPECT_EQ(answered_with("Download"), "none");  // skipped: no dialog to answer
  // Three runs but two dialogs: the last run was skipped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["title"], "Update Available");
  EXPECT_EQ(seen[0]["buttons"], nlohmann::ordered_json::array({"Download", "Later"}));
  // headless is local and goes away before the fixture does, so the application is pointed back at
  // the fixture's dialogs.
  t.app().set_dialogs(&dialogs);
}

TEST_F(UpdateCheck, AFeedThatNeverAnswersIsAnErrorAfterTheTimeOut) {
  SilentListener silent;
  settings.server = silent.url();
  settings.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), "error");
  // The lower bound tells a real time-out from a connection that failed at once, which would also
  // give "error".
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// The feed offers 0.0.1 so that the expected answer is "none" with no dialog. That lets this
// thread block on the reply without running main-thread work.
TEST_F(UpdateCheck, TheCommandReadsItsServerFromTheEnvironmentAndAnswersAText) {
  serve(200, feed_json("0.0.1", "0.0.1", "https://x.test"));
  const char* before = std::getenv("ZEMLOX_UPDATE_SERVER");
  // Copied because the setenv below may invalidate the pointer from getenv.
  const std::string saved = before ? before : "";
  ::setenv("ZEMLOX_UPDATE_SERVER", feed.url().c_str(), 1);
  Dispatcher d(t.app(), update_check::command_rows());
  std::promise<CommandResult> answer;
  PageCall call;
  call.name = "check_for_update";
  call.reply = Reply([&answer](const CommandResult& r) { answer.set_value(r); });
  d.handle(std::move(call));
  const auto r = answer.get_future().get();
  // The environment belongs to the whole process, so it is restored before the expectations. A
  // variable that was unset is removed again rather than left empty.
  if (before) {
    ::setenv("ZEMLOX_UPDATE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("ZEMLOX_UPDATE_SERVER");
  }
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "none");
  // Exactly one request at this feed shows that the command took its server from the variable set
  // above.
  EXPECT_EQ(feed.requests(), std::vector<std::string>{"GET /latest.json"});
}

}  // namespace
}  // namespace zx::test

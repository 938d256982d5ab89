// The receiver shim (over a fake window host), the process shim and the
// compiled-in configuration.
#include "core/app.hpp"
#include "shell/app_config.hpp"
#include "core/process_shim.hpp"
#include "shell/receiver_shim.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;
using test::FakeWindows;
using test::TempDir;
using test::TestApp;

// Two displays of equal size stand side by side, with the controller on the first and the receiver
// filling the second. The tests move or remove windows and displays from this layout and read the
// effect from the fake host's log.
struct ShimFixture : ::testing::Test {
  TestApp t;
  // The primary display with a 27-point panel at its top.
  const Monitor primary = test::monitor(1, 0, 0, 1920, 1080, true, 27);
  FakeWindows host;
  void SetUp() override {
    shim::reset_for_tests();
    // The second display begins at x 1920, where the first ends, so the x of a window decides its
    // display: 100 is on the first, 1920 on the second.
    host.set_displays({primary, test::monitor(2, 1920, 0, 1920, 1080, false)});
    host.add("controller",
             {.visible = true, .x = 100, .y = 100, .width = 1150, .height = 1000, .title = "Zemlox-QTV Controller"});
    host.add("receiver", {.visible = true, .x = 1920, .y = 0, .width = 1920, .height = 1080, .title = "Zemlox-QTV Receiver"});
    // Same title, later: never chosen.
    host.add("copy", {.visible = true, .x = 0, .y = 0, .width = 10, .height = 10, .title = "Zemlox-QTV Receiver"});
    t.app().set_windows(&host);
  }
  void TearDown() override {
    t.app().set_windows(nullptr);
    // Cleared afterwards too, because tests without this fixture run in the same process.
    shim::reset_for_tests();
  }
};

TEST_F(ShimFixture, TheReceiverIsTheFirstWindowWithItsTitle) {
  EXPECT_EQ(shim::find_receiver(t.app()), "receiver");
  testing::internal::CaptureStderr();
  shim::raise_receiver_above_panels(t.app());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(host.at("receiver").on_top);
  EXPECT_FALSE(host.at("copy").on_top);
  // The line reports the raised level, the frame and the display. Screen 2 follows from the
  // receiver's x of 1920.
  EXPECT_NE(err.find("level=25 frame=(1920,0 1920x1080) visible=1 screen=2"), std::string::npos) << err;
  shim::restore_receiver_level(t.app());
  EXPECT_FALSE(host.at("receiver").on_top);
}

TEST_F(ShimFixture, NoReceiverListsEveryWindow) {
  // Both windows with the receiver's title have to go; with only the first removed, the copy would
  // become the first match.
  host.remove("receiver");
  host.remove("copy");
  testing::internal::CaptureStderr();
  shim::raise_receiver_above_panels(t.app());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("★Receiverウィンドウが見つからなかった"), std::string::npos);
  EXPECT_NE(err.find("[safe_ffi] [DIAG]   title=\"Zemlox-QTV Controller\" visible=1 level=0"), std::string::npos) << err;
}

TEST_F(ShimFixture, DisplayChangeKeepsTheClearBackgroundWhileAlphaIsRequested) {
  shim::register_display_change_observer(t.app());
  shim::set_receiver_background_transparent(t.app());
  EXPECT_EQ(host.at("receiver").background, WindowBackground::Transparent);
  // Emptied so that the count below covers the display change alone.
  host.clear_log();
  host.fire_displays_changed();
  EXPECT_EQ(host.count("background receiver dark"), 0u);
  // Asking for the dark background also withdraws the request for a clear one, so the next display
  // change paints dark again.
  shim::set_receiver_background_dark(t.app());
  host.clear_log();
  host.fire_displays_changed();
  EXPECT_EQ(host.count("background receiver dark"), 1u);
  EXPECT_FALSE(shim::receiver_transparent_requested());
}

TEST_F(ShimFixture, BackgroundFromAnotherThreadHopsToTheMainThread) {
  // The window work has to run on the main thread, so the worker only queues it. The queue is run
  // before the join: joining first would leave nobody to run the job.
  std::thread worker([&] { shim::set_receiver_background_transparent(t.app()); });
  // The test thread stands in for the main thread.
  while (host.count("background receiver clear") == 0) t.main().run_pending();
  worker.join();
  EXPECT_TRUE(shim::receiver_transparent_requested());
}

TEST_F(ShimFixture, MenubarHeightDisplayIdAndInset) {
  // Display 1 has the 27-point panel and display 2 has none. An unknown id such as 99 also gives
  // 0, so a caller cannot tell it from a display without a panel.
  EXPECT_EQ(shim::get_menubar_height_for_display(t.app(), 1), 27.0);
  EXPECT_EQ(shim::get_menubar_height_for_display(t.app(), 2), 0.0);
  EXPECT_EQ(shim::get_menubar_height_for_display(t.app(), 99), 0.0);
  EXPECT_EQ(shim::receiver_display_id(t.app()), 2u);
  // No real size is negative, so -1 shows whether the call wrote to its outputs.
  double w = -1, h = -1;
  EXPECT_EQ(shim::receiver_capture_top_inset(t.app(), &w, &h), 0.0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Both outputs are optional, so a caller that needs only the inset may pass null.
  EXPECT_EQ(shim::receiver_capture_top_inset(t.app(), nullptr, nullptr), 0.0);
  host.remove("receiver");
  host.remove("copy");
  w = h = -1;
  EXPECT_EQ(shim::receiver_capture_top_inset(t.app(), &w, &h), 0.0);
  EXPECT_EQ(w, -1);  // untouched without a receiver
  // Zero stands for no display, which is the answer when no receiver is found.
  EXPECT_EQ(shim::receiver_display_id(t.app()), 0u);
}

TEST_F(ShimFixture, ActivationOrdersTheReceiverOnTheOtherDisplay) {
  shim::register_activation_observer(t.app());
  host.focused = "controller";
  // The key window is on the first display and the receiver on the second, so the receiver is
  // ordered directly below the controller.
  host.fire_activated("controller");
  EXPECT_EQ(host.count("below receiver controller"), 1u);
  // The key window on the receiver's display: the order stays.
  host.at("controller").x = 2000;
  // At x 2000 with a width of 1150 the controller spans 2000 to 3150, wholly on the second
  // display. The log is emptied so that any ordering call would show.
  host.clear_log();
  host.fire_activated("controller");
  EXPECT_TRUE(host.log().empty());
  // The receiver itself is key: it comes to the front.
  host.focused = "receiver";
  host.fire_activated("receiver");
  EXPECT_EQ(host.count("raise receiver"), 1u);
  // One display: nothing.
  host.set_displays({primary});
  host.clear_log();
  host.fire_activated("receiver");
  EXPECT_TRUE(host.log().empty());
}

TEST_F(ShimFixture, HiddenApplicationComesBackOnActivation) {
  shim::register_activation_observer(t.app());
  shim::hide_application(t.app());
  EXPECT_TRUE(host.app_hidden);
  host.fire_activated("controller");
  EXPECT_FALSE(host.app_hidden);
  // The first activation used up the hidden state, so a second one must not ask the host to unhide
  // again.
  host.clear_log();
  host.fire_activated("controller");
  EXPECT_EQ(host.count("unhide_app"), 0u);
}

// ---- process shim ----

struct FakeInhibitor : ScreenSaverInhibitor {
  // Plain integers, not atomics: the counts add up across threads only if the shim makes its calls
  // one at a time.
  int inhibits = 0, releases = 0;
  // Set to false to play a desktop that refuses the request; the attempt is still counted.
  bool ok = true;
  bool inhibit(const std::string&, const std::string&) override {
    ++inhibits;
    return ok;
  }
  void uninhibit() override { ++releases; }
};

// Begins and ends are counted, and only the edges reach the inhibitor: 0 to 1 asks for it and 1 to
// 0 releases it. Two begins and one end leave the count at 1 with one inhibit and no release.
TEST(BackgroundActivity, CountedBeginAndEnd) {
  // Shared, so the test can still read the counters after handing the object to the shim.
  auto inh = std::make_shared<FakeInhibitor>();
  set_screen_saver_inhibitor(inh);
  testing::internal::CaptureStderr();
  begin_background_activity();
  begin_background_activity();
  end_background_activity();
  EXPECT_EQ(background_activity_count(), 1);
  EXPECT_EQ(inh->inhibits, 1);
  EXPECT_EQ(inh->releases, 0);
  end_background_activity();
  end_background_activity();  // without a begin: stays at 0, releases nothing more
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(background_activity_count(), 0);
  EXPECT_EQ(inh->releases, 1);
  // The exact text pins the order too: at the first begin the display line comes before the
  // activity line. The surplus end logs its 0 but no second "ended" line.
  EXPECT_EQ(err,
            "[safe_ffi] Display sleep prevention started\n"
            "[safe_ffi] NSProcessInfo activity started (ref=1, App Nap + sleep disabled)\n"
            "[safe_ffi] NSProcessInfo activity ref++ → 2\n"
            "[safe_ffi] NSProcessInfo activity ref-- → 1\n"
            "[safe_ffi] NSProcessInfo activity ref-- → 0\n"
            "[safe_ffi] Display sleep prevention ended\n"
            "[safe_ffi] NSProcessInfo activity ended (all sessions stopped)\n"
            "[safe_ffi] NSProcessInfo activity ref-- → 0\n");
  // A failed inhibit is tried again at the next first begin only.
  inh->ok = false;
  testing::internal::CaptureStderr();
  begin_background_activity();
  begin_background_activity();
  end_background_activity();
  end_background_activity();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Display sleep prevention FAILED to start"), std::string::npos);
  // One success from before plus one failed attempt. The second begin raised the count from 1 to 2
  // and so did not try again.
  EXPECT_EQ(inh->inhibits, 2);
  // The failed request holds nothing, so the last end has nothing to release and the total stays
  // at 1.
  EXPECT_EQ(inh->releases, 1);
  // The inhibitor is set for the whole process, so it is taken out before other tests run.
  set_screen_saver_inhibitor(nullptr);
}

TEST(BackgroundActivity, ManyThreadsLeaveTheCountConsistent) {
  auto inh = std::make_shared<FakeInhibitor>();
  set_screen_saver_inhibitor(inh);
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  // Eight threads make 200 pairs each, 1600 in all. How often the count touches 0 depends on
  // timing, so the test compares inhibits with releases and expects no fixed number.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 200; ++k) {
        begin_background_activity();
        end_background_activity();
      }
    });
  }
  // The joins come before the checks, since the plain counters may be read only once no thread can
  // change them.
  for (auto& th : ts) th.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(background_activity_count(), 0);
  EXPECT_EQ(inh->inhibits, inh->releases);
  set_screen_saver_inhibitor(nullptr);
}

TEST(SafeCall, AnExceptionIsReportedAndTheNextCallWorks) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(safe_call([] { throw std::runtime_error("boom"); }), -1);
  // An int is not a std::exception, so this needs a catch-all handler and has no message to
  // report.
  EXPECT_EQ(safe_call([] { throw 42; }), -1);
  int n = 0;
  // Zero means that the call ran to its end, and it shows that the earlier exceptions left nothing
  // behind.
  EXPECT_EQ(safe_call([&] { ++n; }), 0);
  EXPECT_EQ(n, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[safe_ffi] native exception caught and suppressed: boom"), std::string::npos);
}

TEST(TerminateHandler, EndsTheProcessWithStatusOneOnAnyThread) {
  // In this style the child process starts the test program anew and does not merely fork, which
  // suits a test whose body starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mark_main_thread();
        safe_install_terminate_handler();
        std::terminate();
      },
      testing::ExitedWithCode(1), "Exception on main thread");
  // An exception that leaves a thread's function calls std::terminate on that same thread, so the
  // handler runs there. The join never returns, because the whole process exits with status 1.
  EXPECT_EXIT(
      {
        mark_main_thread();
        safe_install_terminate_handler();
        std::thread([] { throw std::runtime_error("uncaught"); }).join();
      },
      testing::ExitedWithCode(1), "Exception on background thread");
}

// ---- configuration ----

TEST(Config, WindowTable) {
  const AppContext ctx = build_context_on_big_stack();
  EXPECT_EQ(ctx.version, "1.0.1");
  EXPECT_EQ(ctx.identifier, "live.zemlox.qtv");
  ASSERT_EQ(ctx.windows.size(), 14u);
  std::vector<std::string> visible;
  for (const auto& w : ctx.windows) {
    if (w.visible) visible.push_back(w.label);
  }
  // Compared as a list, so this fails both when another window starts visible and when the
  // launcher does not.
  EXPECT_EQ(visible, std::vector<std::string>{"main"});
  const auto* about = find_window_spec("about");
  EXPECT_FALSE(about->resizable);
  EXPECT_FALSE(about->decorations);
  const auto* settings = find_window_spec("settings");
  EXPECT_TRUE(settings->decorations && settings->transparent);
  const auto* r2 = find_window_spec("receiver2");
  EXPECT_EQ(r2->url, "baseball/receiver.html?output=2");
  EXPECT_EQ(r2->x, 99999);
  EXPECT_EQ(r2->y, 99999);
  EXPECT_EQ(find_window_spec("media-controller")->width, 600);
  // An unknown label gives null, which callers have to check before they use the result.
  EXPECT_EQ(find_window_spec("nope"), nullptr);
}

// Opening is decided by the address's scheme: web, mail and telephone addresses pass, while file,
// script and the program's own scheme are refused.
TEST(Config, OpenerScope) {
  const AppContext ctx = generated_context();
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com", true}, {"http://x", true},        {"mailto:a@b.c", true}, {"tel:+81", true},
      {"ftp://host/file", false},    {"javascript:1", false},   {"file:///etc", false}, {"zemlox://app/x", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(opener_allows(ctx, url), ok) << url;
  // A star takes any run of characters, also an empty one. Here the first takes xx and the second
  // yy, which leaves c for the end; without that c the next pattern fails.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("*", ""));
}

TEST(Config, FileScopeFollowsLinksAndWholeComponents) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "clips");
  std::ofstream(home / "clips" / "a.mp4") << "x";
  std::ofstream(dir.path() / "secret.txt") << "s";
  // The name home2 begins with the text of home, so a plain prefix comparison would let it in.
  // Paths have to be compared component by component.
  fs::create_directories(dir.path() / "home2");
  std::ofstream(dir.path() / "home2" / "b.mp4") << "y";
  fs::create_symlink(dir.path() / "secret.txt", home / "link.txt");
  EXPECT_TRUE(file_scope_allows(home / "clips" / "a.mp4", home));
  EXPECT_FALSE(file_scope_allows(dir.path() / "secret.txt", home));
  // The path starts with home but leaves it through the two dots, so it has to be resolved before
  // it is compared.
  EXPECT_FALSE(file_scope_allows(home / ".." / "secret.txt", home));
  EXPECT_FALSE(file_scope_allows(home / "link.txt", home));  // a link out of the scope
  EXPECT_FALSE(file_scope_allows(dir.path() / "home2" / "b.mp4", home));
  // A relative path is refused even though the file exists under home.
  EXPECT_FALSE(file_scope_allows("clips/a.mp4", home));
  EXPECT_FALSE(file_scope_allows(dir.path() / "secret.txt", "/"));  // a home of "/" opens nothing
}

}  // namespace
}  // namespace zx

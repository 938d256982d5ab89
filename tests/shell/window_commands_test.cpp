/*
 * Runs the shell's window commands against a test app whose windows are FakeWindows records, then
 * compares the operation log and the stored window state with exact expectations. Most cases build
 * a Fixture with chosen displays, issue a command by name or call a shell function directly, and
 * run the test app's pending main-thread work where a command may have queued some. Tests about
 * delays install a ManualClock before the action that starts the delay. The first group needs no
 * fixture: it checks the plain functions that build page addresses, scripts, titles and heights.
 */
#include "shell/window_commands.hpp"

#include "common/clock.hpp"
#include "core/navigation.hpp"
#include "shell/states.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace zx;
using namespace zx::test;
using namespace std::chrono_literals;

namespace {

// Holds the shared pointer to the fake windows because install gives the app only a raw pointer;
// the windows must live as long as the app uses them.
struct Fixture {
  TestApp t;
  std::shared_ptr<FakeWindows> w = std::make_shared<FakeWindows>();
  // Windows and displays are in place before install, so the app never sees a half-filled host.
  explicit Fixture(std::vector<DisplayRecord> displays) {
    w->add_configured_windows();
    w->set_displays(std::move(displays));
    install(t.app(), w);
  }
  // Runs the queued main-thread work before returning, so a test can read the windows straight
  // after launch. ASSERT_TRUE leaves just this helper when it fails; the calling test goes on.
  void launch(const std::string& sport) {
    ASSERT_TRUE(t.call("launch_app", {{"sport", sport}}).ok);
    t.main().run_pending();
  }
};

const DisplayRecord kFullHd = display(1, 0, 0, 1920, 1080, true);
const DisplayRecord kLaptop = display(1, 0, 0, 1512, 982, true);
// Starts at x 1920, the right edge of kFullHd, so the two displays touch without overlapping.
const DisplayRecord kRight = display(2, 1920, 0, 1920, 1080, false);

// Collects events with the clock time at which they were sent.
struct EventLog {
  // Guards events, which the sink appends to while a test may be waiting for them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> events;
  // Recounts the whole list under the lock at each wake-up, so events sent before the wait count
  // too and a spurious wake-up does no harm. It is satisfied by n or more, so a test that needs
  // exactly n must check the size afterwards. False after 10 s.
  bool wait_for_count(const std::string& name, std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      std::size_t k = 0;
      for (auto& e : events) k += e.first == name;
      return k >= n;
    });
  }
};

}  // namespace

// The prefix goes only from the front, as often as it repeats: "../../a.html" loses it twice,
// while "..//a" loses it once and keeps "/a", which no longer starts with "../".
TEST(StripParentPrefixes, RepeatedPrefixOnly) {
  EXPECT_EQ(strip_parent_prefixes("../../a.html"), "a.html");
  EXPECT_EQ(strip_parent_prefixes("baseball/intro-controller.html?tab=x"), "baseball/intro-controller.html?tab=x");
  EXPECT_EQ(strip_parent_prefixes("x/../y.html"), "x/../y.html");
  EXPECT_EQ(strip_parent_prefixes("..//a"), "/a");
}

TEST(LocationReplaceScript, PageInputStaysOneStringLiteral) {
  // Addresses built from page input: whatever they hold, the script passes
  // exactly that text to location.replace and nothing else runs.
  const std::string prefix = "window.location.replace(";
  const std::string suffix = ");";
  // The invalid-bytes text is written as two adjacent literals because b is a hex digit: joined,
  // the second escape would read on into "bytes".
  for (const std::string& url : {std::string("zemlox://app/output.html?sport=baseball"),
                                std::string("x.html?sport=');alert(1);//"), std::string("a\\\"b\"); evil(); (\""),
                                std::string("</script><script>evil()</script>"), std::string("line\nbreak\u2028\u2029"),
                                std::string("bad\xff\xfe" "bytes"), std::string()}) {
    const std::string script = location_replace_script(url);
    // A search limited to position 0 makes this a starts-with test. Both ASSERTs must hold before
    // the cut below, which relies on the prefix and suffix lengths.
    ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
    ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix) << script;
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    // The parser throws on trailing text, so an input that closed the string early would fail
    // here.
    const json parsed = json::parse(literal);  // one JSON string, nothing around it
    ASSERT_TRUE(parsed.is_string()) << literal;
    if (is_valid_utf8(url)) {
      EXPECT_EQ(parsed.get<std::string>(), url);
    } else {
      // Each of the two invalid bytes becomes its own U+FFFD. The expected text is fixed because
      // just one input in the list is not valid UTF-8.
      EXPECT_EQ(parsed.get<std::string>(), "bad\ufffd\ufffdbytes");  // invalid bytes replaced, not passed on
    }
    // A raw line break would end a JavaScript string literal, so it has to arrive as an escape.
    EXPECT_EQ(literal.find('\n'), std::string::npos);
  }
}

// Upper-casing may lengthen the text: the sharp s becomes SS, taking six characters to seven, and
// the single fi ligature becomes the two letters F and I.
TEST(UnicodeUpper, FullMapping) {
  EXPECT_EQ(unicode_upper("baseball"), "BASEBALL");
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_upper("ﬁnal"), "FINAL");
  EXPECT_EQ(unicode_upper("hockey 2"), "HOCKEY 2");
  EXPECT_EQ(unicode_upper("çéñ"), "ÇÉÑ");
  EXPECT_EQ(unicode_upper(""), "");
  EXPECT_EQ(sport_controller_title("hockey"), "Zemlox-QTV Controller - HOCKEY");
}

// Football and studio have pages of their own. Another mode such as hockey gets the baseball
// controller, yet its own name still goes into the output page's query, percent-encoded where
// needed.
TEST(SportPages, ByMode) {
  EXPECT_EQ(sport_pages("football").controller, "football/controller_football.html");
  EXPECT_EQ(sport_pages("football").output, "output.html?sport=football");
  EXPECT_EQ(sport_pages("studio").receiver, "studio/studio-receiver.html");
  EXPECT_EQ(sport_pages("hockey").controller, "baseball/controller.html");
  EXPECT_EQ(sport_pages("hockey").output, "output.html?sport=hockey");
  // The mode text is a query value, not query syntax.
  EXPECT_EQ(sport_pages("a&b=c d").output, "output.html?sport=a%26b%3Dc%20d");
  EXPECT_EQ(receiver2_page("football"), "football/receiver_football.html?output=2");
  // Output 2 has no studio variant: studio falls back to the baseball receiver here, although
  // sport_pages gives it a studio receiver.
  EXPECT_EQ(receiver2_page("studio"), "baseball/receiver.html?output=2");
}

// The expected values fit the primary height less 80, held between 500 and 1000: 1440 gives 1360,
// cut to 1000; 520 gives 440, raised to 500; 982 gives 902. Without a display list the result is
// 1000.
TEST(SportControllerHeight, ClampedPrimaryHeight) {
  const std::vector<DisplayRecord> tall = {display(1, 0, 0, 2560, 1440, true)};
  const std::vector<DisplayRecord> low = {display(1, 0, 0, 800, 520, true)};
  // The primary comes second, so picking the first entry instead of the flagged one would give
  // 1000 and fail.
  const std::vector<DisplayRecord> laptop_second = {kRight, kLaptop};
  EXPECT_EQ(sport_controller_height(&tall), 1000);
  EXPECT_EQ(sport_controller_height(&low), 500);
  EXPECT_EQ(sport_controller_height(&laptop_second), 902);
  EXPECT_EQ(sport_controller_height(nullptr), 1000);
}

TEST(OpenNewWindow, ExistingHiddenWindowIsShownAsItWas) {
  Fixture fx({kFullHd});
  auto& m = fx.w->at("media-controller");
  m.x = 5;
  m.y = 6;
  ASSERT_TRUE(fx.t.call("open_new_window", {{"label", "media-controller"}, {"url", "x.html"}, {"title", "T"},
                                            {"width", 10}, {"height", 10}})
                  .ok);
  // Comparing the whole log also proves what did not happen: no navigation, retitling, resizing or
  // move, although the call passed another address, title and size.
  EXPECT_EQ(fx.w->log_of("media-controller"), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(m.url, "media-controller/media-controller.html");
  EXPECT_EQ(m.title, "Media Controller");
  EXPECT_EQ(m.width, 600);
}

// Unlike other existing windows, these two load the address they are given, with leading parent
// prefixes removed. The navigation comes before show.
TEST(OpenNewWindow, IntroControllerAndLayoutEditorAreNavigated) {
  Fixture fx({kFullHd});
  auto open = [&](const char* label, const char* url) {
    return fx.t.call("open_new_window", {{"label", label}, {"url", url}, {"title", ""}, {"width", 1}, {"height", 1}});
  };
  ASSERT_TRUE(open("intro-controller", "baseball/intro-controller.html?tab=x").ok);
  EXPECT_EQ(fx.w->at("intro-controller").url, "baseball/intro-controller.html?tab=x");
  ASSERT_TRUE(open("layout-editor", "../../a.html").ok);
  EXPECT_EQ(fx.w->at("layout-editor").url, "a.html");
  EXPECT_EQ(fx.w->log_of("layout-editor"),
            (std::vector<std::string>{"navigate a.html", "show", "unminimize", "focus"}));
}

TEST(OpenNewWindow, MissingWindowIsBuiltCentredOnThePrimary) {
  Fixture fx({kRight, kLaptop});
  ASSERT_TRUE(fx.t.call("open_new_window", {{"label", "extra"}, {"url", "about.html"}, {"title", "Extra"},
                                            {"width", 600}, {"height", 900}})
                  .ok);
  // Centred on the 1512x982 primary: (1512 - 600) / 2 = 456 and (982 - 900) / 2 = 41. The primary
  // is listed second, so its flag decides, not its place.
  EXPECT_EQ(fx.w->log().back(), "create extra about.html 600x900 at 456,41");
}

TEST(OpenNewWindow, LauncherRebuiltWithoutPositionAndRefusalReported) {
  Fixture fx({kFullHd});
  auto bare = std::make_shared<FakeWindows>();
  bare->set_displays({kFullHd});
  // The app must be switched to the new host before the next line drops the fixture's reference to
  // the old one; otherwise it would hold a pointer to freed windows.
  install(fx.t.app(), bare);
  fx.w = bare;
  ASSERT_TRUE(fx.t.call("open_new_window", {{"label", "main"}, {"url", "launcher.html"}, {"title", "Zemlox-QTV"},
                                            {"width", 1200}, {"height", 600}})
                  .ok);
  // The log entry has no " at x,y" part, which the fake writes only when the definition carries a
  // position.
  EXPECT_EQ(fx.w->log().back(), "create main launcher.html 1200x600");
  // The key is the label, a colon and the operation's log name. The fake returns this text before
  // it adds a record, so the window must not exist afterwards.
  fx.w->fail("other:create", "cannot build window");
  auto r = fx.t.call("open_new_window", {{"label", "other"}, {"url", "a.html"}, {"title", ""}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(r.error, "cannot build window");
  EXPECT_FALSE(fx.w->exists("other"));
}

TEST(LaunchApp, SportLayoutOnFullHdWithSecondDisplay) {
  Fixture fx({kFullHd, kRight});
  fx.launch("baseball");
  EXPECT_EQ(fx.t.app().state<CurrentSportState>()->get(), "baseball");
  const auto& c = fx.w->at("controller");
  EXPECT_EQ(c.url, "baseball/controller.html");
  EXPECT_EQ(c.title, "Zemlox-QTV Controller - BASEBALL");
  // The height is 1080 - 80 = 1000. The controller ends at x 1190 and the output manager starts at
  // 1200, leaving a gap of 10.
  EXPECT_EQ((std::vector<double>{c.x, c.y, c.width, c.height}), (std::vector<double>{40, 40, 1150, 1000}));
  EXPECT_TRUE(c.visible);
  const auto& o = fx.w->at("output");
  EXPECT_EQ(o.url, "output.html?sport=baseball");
  EXPECT_EQ((std::vector<double>{o.x, o.y, o.width, o.height}), (std::vector<double>{1200, 40, 420, 1000}));
  const auto& r = fx.w->at("receiver");
  // The move to 1920,0, the origin of the second display, comes before full screen. The comparison
  // is exact, so the order and the repeated "on_top on" are part of what is expected.
  EXPECT_EQ(fx.w->log_of("receiver"),
            (std::vector<std::string>{"navigate baseball/receiver.html", "set_position 1920,0", "show",
                                      "full_screen on", "on_top on", "on_top on", "unminimize", "focus"}));
  EXPECT_TRUE(r.full_screen && r.on_top && r.visible);
  EXPECT_FALSE(fx.w->at("main").visible);
  // Output 2 closed.
  EXPECT_EQ(fx.w->log_of("receiver2"),
            (std::vector<std::string>{"hide", "eval window.location.replace('about:blank');"}));
}

TEST(LaunchApp, SportLayoutOnLaptopOverlapsOutputManager) {
  Fixture fx({kLaptop});
  fx.launch("football");
  const auto& c = fx.w->at("controller");
  EXPECT_EQ(c.url, "football/controller_football.html");
  EXPECT_EQ((std::vector<double>{c.x, c.y, c.width, c.height}), (std::vector<double>{40, 40, 1150, 902}));
  const auto& o = fx.w->at("output");
  // The output manager ends at 1082 + 420 = 1502, 10 short of the display's edge. The controller
  // reaches 1190, so the two overlap by 108.
  EXPECT_EQ((std::vector<double>{o.x, o.y, o.width, o.height}), (std::vector<double>{1082, 40, 420, 902}));
  // One display: the receiver is only shown; the output manager ends in front.
  EXPECT_EQ(fx.w->log_of("receiver"), (std::vector<std::string>{"navigate football/receiver_football.html", "show"}));
  const auto log = fx.w->log();
  std::vector<std::string> focus;
  for (const auto& l : log) {
    // Only the focus entries are kept: their order decides which window ends in front, and other
    // operations may change without failing this check.
    if (l.rfind("focus ", 0) == 0) focus.push_back(l);
  }
  EXPECT_EQ(focus, (std::vector<std::string>{"focus controller", "focus output"}));
  EXPECT_FALSE(fx.w->at("main").visible);
}

TEST(LaunchApp, UnknownModeLoadsBaseballPagesUnderItsOwnName) {
  Fixture fx({kFullHd});
  fx.launch("hockey");
  EXPECT_EQ(fx.w->at("controller").url, "baseball/controller.html");
  EXPECT_EQ(fx.w->at("controller").title, "Zemlox-QTV Controller - HOCKEY");
  EXPECT_EQ(fx.w->at("output").url, "output.html?sport=hockey");
  EXPECT_EQ(fx.t.call("get_current_sport").value, "hockey");
}

TEST(LaunchApp, RunningModeIsOnlyBroughtForward) {
  Fixture fx({kFullHd});
  // A visible controller is what marks a mode as running. The launch then still records the new
  // mode's name but loads no page and moves no window.
  fx.w->at("controller").visible = true;
  fx.launch("football");
  EXPECT_EQ(fx.t.app().state<CurrentSportState>()->get(), "football");
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"show controller", "unminimize controller", "focus controller"}));
}

TEST(LaunchApp, StudioLayoutLeavesOutput2AndSponsorAlone) {
  Fixture fx({kFullHd});
  fx.launch("studio");
  auto rect = [&](const char* l) {
    const auto& x = fx.w->at(l);
    return std::vector<double>{x.x, x.y, x.width, x.height};
  };
  EXPECT_EQ(rect("table-telop"), (std::vector<double>{20, 30, 1080, 800}));
  EXPECT_EQ(rect("media-controller"), (std::vector<double>{680, 30, 600, 900}));
  EXPECT_EQ(rect("output"), (std::vector<double>{1480, 30, 420, 900}));
  EXPECT_EQ(rect("controller"), (std::vector<double>{20, 860, 340, 200}));
  EXPECT_EQ(fx.w->at("controller").title, "Studio Controller");
  EXPECT_EQ(fx.w->at("output").url, "output.html?sport=studio");
  EXPECT_EQ(fx.w->at("receiver").url, "studio/studio-receiver.html");
  EXPECT_TRUE(fx.w->log_of("receiver2").empty());
  EXPECT_TRUE(fx.w->log_of("sponsor").empty());
  // One display: the studio controller ends in front.
  EXPECT_EQ(fx.w->log().back(), "hide main");
  const auto log = fx.w->log();
  // Read from the end of the log: the launcher is hidden last, the controller focused just before
  // that, and the output manager before the controller.
  EXPECT_EQ(log[log.size() - 2], "focus controller");
  EXPECT_EQ(log[log.size() - 3], "focus output");
}

TEST(CloseAllSportWindows, HidesTheWorkingSetAndParksTheReceiverAgainLater) {
  Fixture fx({kFullHd, kRight});
  auto clock = std::make_shared<ManualClock>();
  // Set before the launch and the close, so the delayed parking runs on the manual clock.
  fx.t.app().set_clock(clock);
  auto camera = std::make_shared<FakeCameraControl>();
  fx.t.app().state<CameraState>()->control = camera;
  fx.launch("baseball");
  // Made visible by hand so that finding them hidden afterwards proves something.
  for (const char* l : {"output", "settings", "sponsor", "formation"}) fx.w->at(l).visible = true;
  fx.w->clear_log();
  ASSERT_TRUE(fx.t.call("close_all_sport_windows").ok);
  EXPECT_EQ(camera->stops, 1);
  // Full screen is left before the window is hidden and moved. The target lies far outside both
  // displays, which together end at x 3840 and y 1080.
  EXPECT_EQ(fx.w->log_of("receiver"),
            (std::vector<std::string>{"full_screen off", "hide", "set_position 30847,31687",
                                      "eval document.body.style.opacity = '0';"}));
  for (const char* l : {"output", "media-controller", "table-telop", "settings", "controller", "sponsor",
                        "intro-controller", "shortcuts-config", "formation", "layout-editor", "receiver2"}) {
    EXPECT_FALSE(fx.w->at(l).visible) << l;
  }
  // The receiver was full screen: parked again at 1.5 s and 3 s.
  fx.w->clear_log();
  // The condition itself runs the pending main-thread work, so parking steps posted by the timer
  // take effect here. Each parking logs two entries, hide and set_position, so four entries mean
  // both have run.
  ASSERT_TRUE(clock->wait_for([&] {
    fx.t.main().run_pending();
    return fx.w->log_of("receiver").size() >= 4;
  }, 10s));
  EXPECT_EQ(fx.w->log_of("receiver"), (std::vector<std::string>{"hide", "set_position 30847,31687", "hide",
                                                                 "set_position 30847,31687"}));
}

TEST(CloseAllSportWindows, LaterParkingSkippedOnceANewModeRuns) {
  Fixture fx({kFullHd, kRight});
  fx.w->at("receiver").full_screen = true;
  ASSERT_TRUE(fx.t.call("close_all_sport_windows").ok);
  fx.w->at("controller").visible = true;  // a new launch came first
  fx.w->clear_log();
  // Called directly instead of waiting for the delay. The visible controller must make it leave
  // the receiver alone, or a freshly launched mode would lose its output.
  park_receiver_after_close(fx.t.app());
  EXPECT_TRUE(fx.w->log_of("receiver").empty());
}

TEST(Receiver2, OpensOnceWithTwoOutputReadyEventsAndClosesBlank) {
  Fixture fx({kFullHd, kRight});
  auto clock = std::make_shared<ManualClock>();
  fx.t.app().set_clock(clock);
  fx.t.app().state<CurrentSportState>()->set("football");
  EventLog events;
  fx.t.app().add_event_sink([&](const std::string& name, const json& payload) {
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_EQ(payload, json::object());
    events.events.emplace_back(name, clock->now());
    events.cv.notify_all();
  });
  const auto start = clock->now();
  activate_receiver2(fx.t.app());
  const auto& r2 = fx.w->at("receiver2");
  EXPECT_TRUE(r2.visible);
  EXPECT_EQ(r2.url, "football/receiver_football.html?output=2");
  // The window is 1920 wide, so it spans x -1880 to 40 and a strip of 40 stays on the primary
  // display.
  EXPECT_EQ(r2.x, -1880);
  EXPECT_EQ(r2.y, 0);
  ASSERT_TRUE(events.wait_for_count("output_ready", 2));
  {
    std::lock_guard<std::mutex> lock(events.mu);
    // The wait accepts two or more events, so the exact count is checked here, before the entries
    // are indexed.
    ASSERT_EQ(events.events.size(), 2u);
    // Times are compared for equality because they come from the manual clock: the first event at
    // 1.5 s, the second 3 s later.
    EXPECT_EQ(events.events[0].second - start, 1500ms);
    EXPECT_EQ(events.events[1].second - start, 4500ms);
  }
  // Open already: nothing more.
  fx.w->clear_log();
  activate_receiver2(fx.t.app());
  EXPECT_TRUE(fx.w->log_of("receiver2").empty());

  // Closing hides the window and blanks its page; the fake turns the blanking script into the
  // address about:blank.
  deactivate_receiver2(fx.t.app());
  EXPECT_FALSE(r2.visible);
  EXPECT_EQ(r2.url, "about:blank");
}

TEST(Receiver2, StudioLoadsTheBaseballReceiverAndOtherThreadsPostToMain) {
  Fixture fx({kFullHd});
  fx.t.app().set_clock(std::make_shared<ManualClock>());
  fx.t.app().state<CurrentSportState>()->set("studio");
  std::thread other([&] { activate_receiver2(fx.t.app()); });
  // The join proves that the call has returned, so a window still hidden on the next line means
  // the work was queued, not merely slow.
  other.join();
  EXPECT_FALSE(fx.w->at("receiver2").visible);  // nothing yet: posted to the main thread
  fx.t.main().run_pending();
  EXPECT_TRUE(fx.w->at("receiver2").visible);
  EXPECT_EQ(fx.w->at("receiver2").url, "baseball/receiver.html?output=2");
}

/*
 * Checks where windows are put: the pure placement functions through tables of numbers, then the
 * commands that move the receiver and reset the layout. Fixture builds a TestApp whose FakeWindows
 * holds the configured windows and a chosen set of displays; a test runs a command and reads the
 * window's fields or its log of calls. Positions given to the window system are logical points,
 * while monitor and bounds inputs may be physical pixels, so several cases use scale 2 to catch a
 * missing division. The receiver moves need a visible controller, so a test that expects one calls
 * controller_on_screen first.
 */
#include "shell/placement.hpp"

#include "shell/x11_limits.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

using namespace zx;
using namespace zx::test;

namespace {

// kFullHd and kRight meet at x = 1920 and serve together as the two-display desk. Their order in a
// list matters, since commands take and answer list indexes, not display ids.
const DisplayRecord kFullHd = display(1, 0, 0, 1920, 1080, true);
const DisplayRecord kLaptop = display(1, 0, 0, 1512, 982, true);
const DisplayRecord kRight = display(2, 1920, 0, 1920, 1080, false);

// A test application with the configured windows and the given displays.
struct Fixture {
  TestApp t;
  // The test keeps its own pointer so that it can change displays, windows and failures after
  // install, and read the log once a command has run.
  std::shared_ptr<FakeWindows> w = std::make_shared<FakeWindows>();
  explicit Fixture(std::vector<DisplayRecord> displays) {
    w->add_configured_windows();
    w->set_displays(std::move(displays));
    install(t.app(), w);
  }
  // The sport controller on screen at (40, 40).
  void controller_on_screen() {
    // The receiver moves do nothing while the controller is hidden. At (40, 40) it sits on the
    // display at the origin, which makes the other display the recommended one for the receiver.
    auto& c = w->at("controller");
    c.visible = true;
    c.x = 40;
    c.y = 40;
  }
};

}  // namespace

TEST(DisplayLabel, PrimaryAndOthers) {
  // The primary label ignores the index, hence the same text for 0 and 3. Other displays are
  // numbered from index + 1, so index 1 reads "Display 2".
  EXPECT_EQ(display_label(kFullHd, 0), "Main Display (Primary)");
  EXPECT_EQ(display_label(kFullHd, 3), "Main Display (Primary)");
  EXPECT_EQ(display_label(kRight, 1), "Display 2 (1920\u00D71080)");
}

TEST(MonitorList, KeysInOrderAndPrimaryListedSecond) {
  // The list keeps the order it is given, with the primary second. The id 4294967295 is the
  // largest 32-bit unsigned value: it must come out as text and must not turn negative.
  const auto list = monitor_list({display(7, -1920, 0, 1920, 1080, false), display(4294967295u, 0, 0, 1512, 982, true)});
  ASSERT_EQ(list.size(), 2u);
  // Compared as dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(list[0].dump(),
            R"j({"index":0,"id":"7","label":"Display 1 (1920×1080)","x":-1920,"y":0,"width":1920,"height":1080,"is_primary":false})j");
  EXPECT_EQ(list[1].dump(),
            R"j({"index":1,"id":"4294967295","label":"Main Display (Primary)","x":0,"y":0,"width":1512,"height":982,"is_primary":true})j");
}

struct ClampCase {
  const char* name;
  DisplayRecord d;
  PointF wanted;
  // When a size is given, the result carries one even if nothing changed. Without it, current is
  // used for the clamping and the result has a size just when the window had to shrink.
  std::optional<SizeF> given;
  SizeF current;
  Placement expected;
};

class ClampToDisplay : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampToDisplay, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(clamp_to_display(c.d, c.wanted, c.given, c.current), c.expected) << c.name;
}

// The cases fix margins of 10 at the left, right and bottom and 30 at the top, and a minimum size
// of 200 × 150. "capped": height 900 - 40 = 860, x 1440 - 420 - 10 = 1010. "narrow": x 1920 - 200
// - 10 = 1710 and y 1080 - 150 - 10 = 920. "tiny display": 150 - 20 = 130 is raised to 200, which
// puts the right-hand limit at 150 - 200 - 10 = -60, so the left bound of 10 decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClampToDisplay,
    ::testing::Values(
        // The output manager of a 1440 × 900 display: height capped, x clamped.
        ClampCase{"capped", display(1, 0, 0, 1440, 900, true), {1480, 30}, SizeF{420, 900}, {}, {{1010, 30}, SizeF{420, 860}}},
        // 1512 × 982: the output manager overlaps the controller.
        ClampCase{"laptop", kLaptop, {1200, 40}, SizeF{420, 902}, {}, {{1082, 40}, SizeF{420, 902}}},
        // Fits: position and size unchanged (the size is still set when given).
        ClampCase{"fits", kFullHd, {1200, 40}, SizeF{420, 1000}, {}, {{1200, 40}, SizeF{420, 1000}}},
        // No size given, a small window keeps its size but is clamped as if 200 wide.
        ClampCase{"narrow", kFullHd, {5000, 5000}, std::nullopt, {150, 100}, {{1710, 920}, std::nullopt}},
        // No size given, a window too big for the display is shrunk.
        ClampCase{"too big", kFullHd, {0, 0}, std::nullopt, {2500, 1200}, {{10, 30}, SizeF{1900, 1040}}},
        // Top and left margins on a display with a negative origin.
        ClampCase{"negative origin", display(1, -1920, -100, 1920, 1080, true), {-5000, -5000}, SizeF{400, 300}, {},
                  {{-1910, -70}, SizeF{400, 300}}},
        // A display too small for the minimum: the minimum and the lower bounds win.
        ClampCase{"tiny display", display(1, 0, 0, 150, 100, true), {50, 50}, SizeF{400, 300}, {},
                  {{10, 30}, SizeF{200, 150}}}));

struct RecommendCase {
  const char* name;
  std::vector<DisplayRecord> displays;
  // The monitor that holds the controller, in physical pixels with its scale; empty when it is not
  // known.
  std::optional<PhysicalMonitor> holder;
  std::size_t expected;
};

class RecommendedIndex : public ::testing::TestWithParam<RecommendCase> {};

TEST_P(RecommendedIndex, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(recommended_receiver_index(c.displays, c.holder), c.expected) << c.name;
}

const std::vector<DisplayRecord> kThree = {display(1, 0, 0, 1920, 1080, true), display(2, 1920, 0, 1920, 1080, false),
                                           display(3, 3840, 0, 1280, 1024, false)};

// The answer is the first display that does not hold the controller, even if it is the primary:
// held on index 1 of three gives 0. With no holder, or one whose centre lies on no display, such
// as (9050, 50), it is the first display that is not primary. If there is no such choice the
// answer is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecommendedIndex,
    ::testing::Values(
        RecommendCase{"one display", {kFullHd}, PhysicalMonitor{0, 0, 1920, 1080, 1}, 0},
        RecommendCase{"controller on display 0", kThree, PhysicalMonitor{0, 0, 1920, 1080, 1}, 1},
        RecommendCase{"controller on display 1 of three", kThree, PhysicalMonitor{1920, 0, 1920, 1080, 1}, 0},
        RecommendCase{"controller on display 2", kThree, PhysicalMonitor{3840, 0, 1280, 1024, 1}, 0},
        // Physical pixels at scale 2: the centre (1920, 540) points lies on display 1.
        RecommendCase{"scale 2", kThree, PhysicalMonitor{3840, 0, 3840, 2160, 2}, 0},
        // Scale 0 counts as 1.
        RecommendCase{"scale 0", kThree, PhysicalMonitor{0, 0, 1920, 1080, 0}, 1},
        RecommendCase{"no holder: first non-primary", {kRight, kFullHd}, std::nullopt, 0},
        RecommendCase{"holder outside every display", {kFullHd, kRight}, PhysicalMonitor{9000, 0, 100, 100, 1}, 1},
        RecommendCase{"all primary", {kFullHd, display(2, 1920, 0, 100, 100, true)}, std::nullopt, 0}));

TEST(FarParkPosition, StaysInsideTheSixteenBitRangeAndOffScreen) {
  // 1920 × 1080 at scale 1: the frame ends at 32767 at most.
  const PointF p = far_park_position(PhysicalSize{1920, 1080}, 1.0);
  // 32767 - 1920 = 30847 and 32767 - 1080 = 31687: the right and bottom edges land exactly on the
  // limit.
  EXPECT_EQ(p, (PointF{32767 - 1920, 32767 - 1080}));
  // Scale 2: logical points, so the physical frame still ends inside the range.
  const PointF q = far_park_position(PhysicalSize{3840, 2160}, 2.0);
  // q is logical, so q.x * 2 is the physical left edge and adding 3840 gives the right edge. The
  // largest x that passes is (32767 - 3840) / 2 = 14463.5; an inequality leaves the rounding open.
  EXPECT_LE(q.x * 2 + 3840, 32767);
  EXPECT_LE(q.y * 2 + 2160, 32767);
  // Without a lower bound, a position of 0 would pass the two checks above.
  EXPECT_GT(q.x * 2, 16384);  // beyond any realistic desktop
  // Unknown size: the receiver's own.
  EXPECT_EQ(far_park_position(std::nullopt, 1.0), p);
}

TEST(X11WindowCoord, FarPositionsKeepTheWholeFrameInsideTheRange) {
  struct Case {
    double v, size;
    int scale;
    int expected;
  };
  // Position, size and result are logical units, while the 16-bit limit applies to device pixels.
  // At scale 2 the limit is 32767 / 2 = 16383 in whole units, so the second case gives 16383 -
  // 1920 = 14463. The 40000 wide frame starts at 32767 - 40000 = -7233, because its right edge is
  // the one held to the limit.
  const Case cases[] = {
      {99999, 1920, 1, 32767 - 1920},  // the far park spot of a receiver
      {99999, 1920, 2, 16383 - 1920},  // twice as many device pixels: half the room
      {1920, 1920, 1, 1920},           // on the desktop: unchanged
      {-1880, 1920, 1, -1880},         // output 2's strip spot: unchanged
      {-99999, 400, 2, -16383},
      {99999, 40000, 1, 32767 - 40000},  // wider than the range: its right edge at the limit
  };
  for (const auto& c : cases) {
    const int got = x11_window_coord(c.v, c.size, c.scale);
    EXPECT_EQ(got, c.expected) << c.v << " " << c.size << " " << c.scale;
    EXPECT_GE(got * c.scale, -32768);
    // A frame wider than the range cannot fit as a whole, so that case rests on its expected
    // value.
    if (c.size * c.scale < 32767) {
      EXPECT_LE((got + c.size) * c.scale, 32767);
    }
  }
}

TEST(MonitorCommands, ListAndErrors) {
  Fixture fx({kRight, kFullHd});
  auto list = fx.t.call("get_monitor_list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value[1]["label"], "Main Display (Primary)");
  EXPECT_EQ(list.value[0]["label"], "Display 1 (1920\u00D71080)");
  // Without windows there is no display list.
  fx.t.app().set_windows(nullptr);
  // The two commands are compared with each other, not with a fixed text: what matters is that
  // both fail in the same way and say something.
  const auto e1 = fx.t.call("get_monitor_list");
  const auto e2 = fx.t.call("get_recommended_receiver_monitor_index");
  EXPECT_FALSE(e1.ok);
  EXPECT_EQ(e1.error, e2.error);
  EXPECT_FALSE(e1.error.empty());
}

TEST(MonitorCommands, RecommendedIndexFollowsTheController) {
  Fixture fx({kFullHd, kRight});
  fx.controller_on_screen();
  EXPECT_EQ(fx.t.call("get_recommended_receiver_monitor_index").value, 1);
  // x = 2000 is past the shared edge at 1920, so the controller is now on the right display and
  // index 0 is recommended.
  fx.w->at("controller").x = 2000;
  EXPECT_EQ(fx.t.call("get_recommended_receiver_monitor_index").value, 0);
  // Position query fails: the first display that is not primary.
  fx.w->monitor_of_fails = true;
  // The controller is still at x = 2000, so the change from 0 back to 1 shows that its position no
  // longer counts.
  EXPECT_EQ(fx.t.call("get_recommended_receiver_monitor_index").value, 1);
}

TEST(MoveReceiver, TwoDisplaysFillsTheTargetAboveEverything) {
  Fixture fx({kFullHd, kRight});
  fx.controller_on_screen();
  auto r = fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto& rec = fx.w->at("receiver");
  EXPECT_TRUE(rec.on_top);  // the raised level
  EXPECT_TRUE(rec.visible);
  // The receiver takes the target's origin and its whole size, with none of the margins that
  // clamp_to_display keeps.
  EXPECT_EQ(rec.x, 1920);
  EXPECT_EQ(rec.y, 0);
  EXPECT_EQ(rec.width, 1920);
  EXPECT_EQ(rec.height, 1080);
  // Checked with ASSERT because both entries are indexed next. The fit script comes first, then
  // the removal of the inline cursor style from the page's body.
  ASSERT_EQ(rec.scripts.size(), 2u);
  EXPECT_EQ(rec.scripts[0], kFitScript);
  EXPECT_EQ(rec.scripts[1], "document.body.style.removeProperty('cursor');");
}

TEST(MoveReceiver, IndexBeyondTheDisplays) {
  Fixture fx({kFullHd, kRight});
  fx.controller_on_screen();
  // Two displays have the indexes 0 and 1, so 2 is the first one out of range. The message carries
  // the index asked for and the number of displays.
  EXPECT_EQ(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 2}}).error, "Monitor[2] not found (detected: 2)");
}

TEST(MoveReceiver, OneDisplayParksAFortyPointStripWhateverTheIndex) {
  Fixture fx({kLaptop});
  fx.controller_on_screen();
  // Raised beforehand so that the drop to the normal level can be seen. The index 5 would be an
  // error with two displays; with one it is not looked at, and x becomes 1512 - 40 = 1472.
  fx.w->at("receiver").on_top = true;
  ASSERT_TRUE(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 5}}).ok);
  EXPECT_EQ(fx.w->at("receiver").x, 1472);
  EXPECT_EQ(fx.w->at("receiver").y, 0);
  EXPECT_FALSE(fx.w->at("receiver").on_top);  // back to the normal level
}

TEST(MoveReceiver, RefusedSilentlyWhileCapturedOrWithoutController) {
  {
    Fixture fx({kFullHd, kRight});  // controller hidden: launcher on screen
    // The command answers ok although nothing moves, so the empty log is the evidence of the
    // refusal.
    EXPECT_TRUE(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 1}}).ok);
    EXPECT_TRUE(fx.w->log_of("receiver").empty());
  }
  {
    Fixture fx({kFullHd, kRight});
    fx.controller_on_screen();
    fx.t.app().state<PipelineState>()->value = busy_handle<RecordingPipeline>();
    EXPECT_TRUE(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 1}}).ok);
    EXPECT_TRUE(fx.w->log_of("receiver").empty());
    // In the same state this command names the reason in its value, so its caller can tell a
    // refusal from a move.
    EXPECT_EQ(fx.t.call("move_receiver_to_target", {{"monitorIndex", 1}}).value, "live_output");
    EXPECT_TRUE(fx.w->log_of("receiver").empty());
  }
  {
    Fixture fx({kFullHd, kRight});
    fx.controller_on_screen();
    // A running preview blocks move_receiver_to_monitor as a recording does.
    // move_receiver_to_target treats it differently: it stops the preview, moves, and starts it
    // again.
    fx.t.app().state<MasterPreviewState>()->running = busy_handle<MasterPreview>();
    EXPECT_TRUE(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 1}}).ok);
    EXPECT_TRUE(fx.w->log_of("receiver").empty());
  }
}

TEST(MoveReceiver, ErrorOfTheWindowSystemIsReported) {
  Fixture fx({kFullHd, kRight});
  fx.controller_on_screen();
  // Makes the receiver's set_size fail with this text, which must come back to the caller
  // unchanged.
  fx.w->fail("receiver:set_size", "BadMatch");
  EXPECT_EQ(fx.t.call("move_receiver_to_monitor", {{"monitorIndex", 1}}).error, "BadMatch");
}

TEST(MoveReceiverToTarget, StopsThePreviewForTheMoveAndRestartsIt) {
  Fixture fx({kFullHd, kRight});
  fx.controller_on_screen();
  auto preview = fx.t.app().state<MasterPreviewState>();
  preview->running = busy_handle<MasterPreview>();
  std::vector<std::string> calls;
  // The fake control writes its steps into calls, so the test can check that the stop precedes the
  // restart.
  preview->control = std::make_shared<FakePreviewControl>(fx.t.app(), calls);
  auto r = fx.t.call("move_receiver_to_target", {{"monitorIndex", 1}});
  EXPECT_EQ(r.value, "moved");
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "restart"}));
  EXPECT_TRUE(fx.w->at("receiver").full_screen);
  EXPECT_EQ(fx.w->at("receiver").x, 1920);

  // A failed move still restarts the preview and answers the error.
  calls.clear();
  // Puts a running handle in place again, so the failing move also starts from a live preview.
  // Without the restart after an error, a wrong index would leave the operator with no preview.
  preview->running = busy_handle<MasterPreview>();
  r = fx.t.call("move_receiver_to_target", {{"monitorIndex", 7}});
  EXPECT_EQ(r.error, "Monitor[7] not found (detected: 2)");
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "restart"}));
}

TEST(MoveReceiverToTarget, OneDisplayLeavesFullScreen) {
  Fixture fx({kFullHd});
  fx.controller_on_screen();
  fx.w->at("receiver").full_screen = true;
  EXPECT_EQ(fx.t.call("move_receiver_to_target", {{"monitorIndex", 0}}).value, "moved");
  EXPECT_FALSE(fx.w->at("receiver").full_screen);
  // 1920 - 40 = 1880, the same strip as move_receiver_to_monitor uses on a single display. Full
  // screen has to go, or the receiver would cover the one display there is.
  EXPECT_EQ(fx.w->at("receiver").x, 1880);
}

TEST(SetupReceiverDisplay, FirstDisplayAwayFromThePrimaryOrigin) {
  Fixture fx({kFullHd, kRight});
  fx.w->scale = 2;  // physical origin 3840, 0; the window system takes logical points
  ASSERT_TRUE(fx.t.call("setup_receiver_display").ok);
  // The physical origin 3840 halves to 1920. Position comes before size in the log.
  EXPECT_EQ(fx.w->log_of("receiver"), (std::vector<std::string>{"set_position 1920,0", "set_size 1920x1080"}));
  // No primary: the second display of the list.
  fx.w->clear_log();
  fx.w->scale = 1;
  // With no primary the choice goes by place in the list, so a display left of the origin is taken
  // as well, and its negative x passes through unchanged.
  fx.w->set_displays({display(1, 0, 0, 1920, 1080, false), display(2, -1280, 0, 1280, 1024, false)});
  ASSERT_TRUE(fx.t.call("setup_receiver_display").ok);
  EXPECT_EQ(fx.w->log_of("receiver")[0], "set_position -1280,0");
  // One display: nothing.
  fx.w->clear_log();
  fx.w->set_displays({kFullHd});
  ASSERT_TRUE(fx.t.call("setup_receiver_display").ok);
  EXPECT_TRUE(fx.w->log_of("receiver").empty());
}

TEST(SetupReceiverDisplay, WithoutAWindowSystemAnswersTheShellsError) {
  test::TestApp t;  // no windows
  const auto r = t.call("setup_receiver_display");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No displays: the application runs without windows");
}

TEST(SetReceiverBounds, PhysicalPixelsFromObjectOrArray) {
  Fixture fx({kFullHd});
  ASSERT_TRUE(fx.t.call("set_receiver_bounds", {{"bounds", {{"x", -10}, {"y", 20}, {"width", 1280}, {"height", 720}}}}).ok);
  // The order is position, size, then the fit script, so the page is fitted to the size it has
  // just been given. A negative x is accepted.
  EXPECT_EQ(fx.w->log_of("receiver"), (std::vector<std::string>{"set_position -10,20", "set_size 1280x720",
                                                                 std::string("eval ") + kFitScript}));
  fx.w->clear_log();
  ASSERT_TRUE(fx.t.call("set_receiver_bounds", {{"bounds", json::array({1, 2, 3, 4})}}).ok);
  EXPECT_EQ(fx.w->log_of("receiver")[0], "set_position 1,2");
  // Physical pixels at scale 2 are halved for the window system.
  fx.w->clear_log();
  fx.w->scale = 2;
  ASSERT_TRUE(fx.t.call("set_receiver_bounds", {{"bounds", json::array({3840, 0, 3840, 2160})}}).ok);
  EXPECT_EQ(fx.w->log_of("receiver")[0], "set_position 1920,0");
  EXPECT_EQ(fx.w->log_of("receiver")[1], "set_size 1920x1080");
  // One fractional number refuses the whole call; 3.5 is not rounded.
  EXPECT_FALSE(fx.t.call("set_receiver_bounds", {{"bounds", json::array({1, 2, 3.5, 4})}}).ok);
}

TEST(ResetWindowPositions, SportAndStudioLayouts) {
  // 900 points of height leave 900 - 40 = 860 for a window, so both the output manager and the
  // controller are capped and start at y = 30.
  Fixture fx({display(1, 0, 0, 1440, 900, true)});
  fx.w->at("table-telop").visible = true;
  fx.w->at("output").height = 900;
  ASSERT_TRUE(fx.t.call("reset_window_positions").ok);
  // Visible table overlay placed, hidden media controller untouched, output
  // placed and shown even while hidden, controller shown and focused.
  EXPECT_EQ(fx.w->log_of("table-telop"), (std::vector<std::string>{"unmaximize", "set_position 20,30"}));
  EXPECT_TRUE(fx.w->log_of("media-controller").empty());
  EXPECT_EQ(fx.w->log_of("output"),
            (std::vector<std::string>{"unmaximize", "set_size 420x860", "set_position 1010,30", "show"}));
  // Focus comes last and goes to the controller, so it ends up in front of the output manager
  // shown before it.
  EXPECT_EQ(fx.w->log_of("controller"),
            (std::vector<std::string>{"unmaximize", "set_size 1150x860", "set_position 40,30", "show", "focus"}));
  EXPECT_TRUE(fx.w->log_of("receiver").empty());

  fx.w->clear_log();
  // The controller's page selects the studio layout. There the log has set_position straight after
  // unmaximize, at index 1, with no set_size between: the windows keep their sizes, and the
  // clamping uses the controller's 340 × 200.
  fx.w->at("controller").url = "studio/studio-controller.html";
  fx.w->at("controller").width = 340;
  fx.w->at("controller").height = 200;
  ASSERT_TRUE(fx.t.call("reset_window_positions").ok);
  EXPECT_EQ(fx.w->log_of("output")[1], "set_position 1010,30");  // 1480 clamped on 1440
  EXPECT_EQ(fx.w->log_of("controller")[1], "set_position 20,690");  // 860 clamped: 900 - 200 - 10
}

TEST(RetreatReceiver, ParksOnceWhenRaised) {
  Fixture fx({kFullHd, kRight});
  // The flag says whether the receiver is raised. The first call clears it and parks the window;
  // the second finds it false and adds nothing to the log.
  std::atomic<bool> raised{true};
  retreat_receiver_window(fx.t.app(), raised);
  EXPECT_FALSE(raised.load());
  // 1919 is one point short of the primary's right edge at 1920.
  EXPECT_EQ(fx.w->log_of("receiver"), (std::vector<std::string>{"set_position 1919,0"}));
  retreat_receiver_window(fx.t.app(), raised);
  EXPECT_EQ(fx.w->log_of("receiver").size(), 1u);
}

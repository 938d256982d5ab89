/*
 * Checks how a changed number of displays leads to an event for the pages and a move of the
 * receiver window. The first tests feed counts straight into the decision logic, which remembers a
 * change seen during live output and acts on it again once output stops. The later ones run whole
 * ticks against fake windows. A tick reports the event at once but posts the move to the main
 * thread, so those tests call run_pending before they look at the receiver.
 */
#include "shell/display_watcher.hpp"

#include "common/periodic_timer.hpp"

#include "media/output_states.hpp"
#include "media/states.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zx;
using namespace zx::test;

namespace {

// One tick: count and active go in, acted and pending_after are what must come out.
struct Step {
  std::optional<std::size_t> count;  // nullopt: the list cannot be read
  bool active;
  std::optional<std::size_t> acted;  // the count acted on, or nothing
  bool pending_after;
};

// One watch lives through all the steps, so each expectation depends on the steps before it.
void run_steps(std::optional<std::size_t> initial, const std::vector<Step>& steps) {
  DisplayWatch w(initial);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(w.tick(s.count, [&] { return s.active; }), s.acted) << "step " << i;
    EXPECT_EQ(w.move_pending(), s.pending_after) << "step " << i;
  }
}

}  // namespace

TEST(DisplayWatch, PlugAndUnplug) {
  run_steps(1, {{1, false, std::nullopt, false},
                {2, false, 2, false},
                {2, false, std::nullopt, false},
                {1, false, 1, false}});
}

TEST(DisplayWatch, ChangeDuringLiveOutputIsRepeatedOnceOutputsStop) {
  run_steps(1, {{2, true, 2, true},                 // plugged in while recording: event, but pending
                {2, true, std::nullopt, true},      // still recording
                {2, false, 2, false},               // stopped: the same count acted on again
                {2, false, std::nullopt, false}});  // once only
}

// The second display comes and goes during live output. Returning to one display clears the
// pending move, so the end of the output triggers nothing.
TEST(DisplayWatch, PendingDroppedWhenBackToOneDisplay) {
  run_steps(1, {{2, true, 2, true}, {1, true, 1, false}, {1, false, std::nullopt, false}});
}

TEST(DisplayWatch, UnreadableListCountsAsZeroAtATickAndOneAtStart) {
  // An unreadable list at the start counts as 1, so the first tick with 1 is no change. Unreadable
  // at a tick counts as 0, which is acted on, and the following 1 is then a change from 0.
  run_steps(std::nullopt, {{1, false, std::nullopt, false}, {std::nullopt, false, 0, false}, {1, false, 1, false}});
  // Three displays, then a change to two while live, then stop.
  run_steps(3, {{3, true, std::nullopt, false}, {2, true, 2, true}, {2, false, 2, false}});
}

namespace {

struct WatchFixture {
  TestApp t;
  std::shared_ptr<FakeWindows> w = std::make_shared<FakeWindows>();
  std::vector<json> changes;
  std::mutex mu;
  std::vector<std::string> preview_calls;

  explicit WatchFixture(std::vector<DisplayRecord> displays) {
    w->add_configured_windows();
    w->set_displays(std::move(displays));
    install(t.app(), w);
    // The sink captures this, so the fixture must stay in place while the application can still
    // emit events.
    t.app().add_event_sink([this](const std::string& name, const json& p) {
      if (name == "displays-changed") changes.push_back(p);
    });
    t.app().state<MasterPreviewState>()->control = std::make_shared<FakePreviewControl>(t.app(), preview_calls);
  }
  // A visible controller window is what separates a running sport from the bare launcher. Without
  // this call a display change moves no window.
  void sport_running() {
    auto& c = w->at("controller");
    c.visible = true;
    c.x = 40;
    c.y = 40;
  }
};

const DisplayRecord kPrimary = display(1, 0, 0, 1920, 1080, true);
const DisplayRecord kSecond = display(2, 1920, 0, 1920, 1080, false);

}  // namespace

TEST(DisplayWatcher, SecondDisplayPluggedInMovesTheReceiverFullScreen) {
  WatchFixture fx({kPrimary});
  fx.sport_running();
  DisplayWatch watch(1);
  display_watch_tick(fx.t.app(), watch);
  EXPECT_TRUE(fx.changes.empty());
  fx.w->set_displays({kPrimary, kSecond});
  display_watch_tick(fx.t.app(), watch);
  EXPECT_EQ(fx.changes, (std::vector<json>{2}));
  EXPECT_TRUE(fx.w->log_of("receiver").empty());  // the move is posted to the main thread
  fx.t.main().run_pending();
  // A reference into the fake, so the checks after the unplugging see the window's new state
  // through it.
  const auto& r = fx.w->at("receiver");
  EXPECT_EQ(r.x, 1920);
  EXPECT_TRUE(r.full_screen);
  EXPECT_TRUE(r.on_top);

  // Unplugged: leaves full screen and is parked with a strip on the remaining display.
  fx.w->set_displays({kPrimary});
  display_watch_tick(fx.t.app(), watch);
  fx.t.main().run_pending();
  EXPECT_EQ(fx.changes, (std::vector<json>{2, 1}));
  EXPECT_FALSE(r.full_screen);
  EXPECT_FALSE(r.on_top);
  // 1920 - 40 = 1880: a strip 40 pixels wide stays on the remaining display.
  EXPECT_EQ(r.x, 1880);
  EXPECT_EQ(r.y, 0);
}

TEST(DisplayWatcher, PluggedInWhileRecordingMovesAfterTheRecordingStops) {
  WatchFixture fx({kPrimary});
  fx.sport_running();
  DisplayWatch watch(1);
  auto pipeline = fx.t.app().state<PipelineState>();
  // A handle in this state makes output count as live; resetting it below stands for the
  // recording's end.
  pipeline->value = busy_handle<RecordingPipeline>();
  fx.w->set_displays({kPrimary, kSecond});
  display_watch_tick(fx.t.app(), watch);
  fx.t.main().run_pending();
  EXPECT_EQ(fx.changes, (std::vector<json>{2}));
  // The main thread has already run, so an empty log means that no move was posted, not that one
  // is still waiting.
  EXPECT_TRUE(fx.w->log_of("receiver").empty());
  display_watch_tick(fx.t.app(), watch);
  EXPECT_EQ(fx.changes.size(), 1u);
  pipeline->value.reset();
  display_watch_tick(fx.t.app(), watch);
  fx.t.main().run_pending();
  // The count is still 2, but the pending change is announced a second time together with the
  // move.
  EXPECT_EQ(fx.changes, (std::vector<json>{2, 2}));
  EXPECT_EQ(fx.w->at("receiver").x, 1920);
  EXPECT_TRUE(fx.w->at("receiver").full_screen);
}

TEST(DisplayWatcher, LauncherOnlyTellsThePagesAndMovesNothing) {
  WatchFixture fx({kPrimary});
  DisplayWatch watch(1);
  fx.w->set_displays({kPrimary, kSecond});
  display_watch_tick(fx.t.app(), watch);
  fx.t.main().run_pending();
  EXPECT_EQ(fx.changes, (std::vector<json>{2}));
  // The log of all windows is checked, not just the receiver's.
  EXPECT_TRUE(fx.w->log().empty());
}

TEST(DisplayWatcher, PreviewPausedAroundTheMove) {
  WatchFixture fx({kPrimary, kSecond});
  fx.sport_running();
  fx.t.app().state<MasterPreviewState>()->running = busy_handle<MasterPreview>();
  // Called directly, without a tick, so the move is done on return and needs no run_pending.
  replace_receiver_on_display_change(fx.t.app(), {kPrimary, kSecond}, 2);
  EXPECT_EQ(fx.preview_calls, (std::vector<std::string>{"stop", "autostart"}));
  EXPECT_EQ(fx.w->at("receiver").x, 1920);
  EXPECT_TRUE(fx.w->at("receiver").full_screen);
}

TEST(DisplayWatcher, RunsOnTheTimerAndReadsDisplaysOnTheMainThread) {
  WatchFixture fx({kPrimary});
  auto timer = start_display_watcher(fx.t.app(), std::chrono::milliseconds(5));
  // Changed only after the start, so that the watcher begins with one display and sees the second
  // as a change.
  fx.w->set_displays({kPrimary, kSecond});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Events arrive inside run_pending on this same thread, so changes can be read here without a
  // lock. The deadline keeps a watcher that never reports from hanging the test.
  while (fx.changes.empty() && std::chrono::steady_clock::now() < deadline) {
    fx.t.main().run_pending();  // ticks run here, on the main thread
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timer->stop();
  EXPECT_EQ(fx.changes, (std::vector<json>{2}));
}

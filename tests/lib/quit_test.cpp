/*
 * Follows a quit from the question to the exit: the message for the live activities, the dialog,
 * the stop hooks, the shutdown message and the exit code. QuitFixture puts busy handles into the
 * application's states and gives it hooks that log their name and clear their state. For a
 * confirmed quit, a test sets the states, calls quit_app, checks the prompt and runs the main loop
 * with run_until_exit; the hook log and the clock are read only after that. The manual clock lets
 * the waits be compared exactly.
 */
#include "lib/quit.hpp"

#include "common/clock.hpp"
#include "decklink/states.hpp"
#include "lib/menu.hpp"
#include "media/output_states.hpp"
#include "ndi/states.hpp"
#include "server/states.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zx;
using namespace zx::test;
using namespace std::chrono_literals;

TEST(QuitMessage, EveryCombinationOfLiveActivities) {
  const std::string tail = " is active. Quitting now may cause data loss.\nAre you sure you want to quit?";
  // recording, streaming, NDI: the fixed table.
  struct Row {
    bool rec, stream, ndi;
    const char* name;
  };
  const Row rows[] = {
      {true, true, true, "Recording & Streaming"},  {true, true, false, "Recording & Streaming"},
      {true, false, true, "Recording & Streaming"}, {true, false, false, "Recording"},
      {false, true, true, "Streaming"},             {false, true, false, "Streaming"},
      {false, false, true, "Streaming"},            {false, false, false, ""},
  };
  for (const auto& r : rows) {
    // Bit 0 of extra is overlay recording and bit 1 is DeckLink, so extra = 2 means DeckLink
    // alone. With the eight rows this makes 32 combinations.
    for (int extra = 0; extra < 4; ++extra) {
      LiveActivities a{r.rec, r.stream, r.ndi, (extra & 1) != 0, (extra & 2) != 0};
      std::vector<std::string> parts;
      if (*r.name) parts.push_back(r.name);
      if (a.overlay_recording) parts.push_back("Overlay Recording");
      if (a.decklink) parts.push_back("DeckLink Output");
      std::string expected;
      if (parts.empty()) {
        expected = "Are you sure you want to quit Zemlox?";
      } else {
        // The names of the table stay whole: "Recording & Streaming" is one part.
        std::vector<std::string> words;
        if (r.rec) words.push_back("Recording");
        // NDI has no word of its own: it counts as streaming, and both together still give
        // "Streaming" once.
        if (r.stream || r.ndi) words.push_back("Streaming");
        if (a.overlay_recording) words.push_back("Overlay Recording");
        if (a.decklink) words.push_back("DeckLink Output");
        std::string name;
        for (std::size_t i = 0; i < words.size(); ++i) {
          // Only the last word is joined with " & ", the earlier ones with a comma: "Recording,
          // Streaming & Overlay Recording".
          if (i > 0) name += i + 1 == words.size() ? " & " : ", ";
          name += words[i];
        }
        expected = name + tail;
      }
      EXPECT_EQ(quit_message(a), expected) << r.rec << r.stream << r.ndi << extra;
    }
  }
  // Two results written out in full, so the wording does not rest only on the joining loop above.
  EXPECT_EQ(quit_message({false, false, false, true, true}),
            "Overlay Recording & DeckLink Output" + tail);
  EXPECT_EQ(quit_message({true, true, false, true, true}),
            "Recording, Streaming, Overlay Recording & DeckLink Output" + tail);
}

namespace {

// An application with busy states, recording hooks and a scripted dialog.
struct QuitFixture {
  TestApp t;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeWindows> w = std::make_shared<FakeWindows>();
  std::mutex mu;
  std::vector<std::string> calls;         // hook calls in order
  // The clock's time when the latest hook finished. Tests subtract it from the time at exit to get
  // the wait after the last stop.
  Clock::time_point last_hook_time{};
  FakeDialogs dialogs;  // answers 0: "Quit"
  // Refers into dialogs and so has to be declared after it: members are initialised in the order
  // of their declaration.
  std::vector<DialogRequest>& prompts = dialogs.shown;

  QuitFixture() {
    t.app().set_clock(clock);
    w->add_configured_windows();
    install(t.app(), w, &dialogs);
    auto& s = shell_services(t.app());
    // Wraps a clearing function into a stop hook that logs its name, empties the state and notes
    // the time. The shut-down runs on the pool and not on the test's thread, so calls and
    // last_hook_time are written under mu.
    auto hook = [this](const char* name, std::function<void(App&)> clear) {
      return [this, name, clear](App& a) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(name);
        clear(a);
        last_hook_time = clock->now();
      };
    };
    s.hooks.stop_pipeline = hook("pipeline", [](App& a) { a.state<PipelineState>()->value.reset(); });
    s.hooks.stop_streaming = hook("streaming", [](App& a) { a.state<StreamingState>()->value.reset(); });
    s.hooks.stop_ndi_send = hook("ndi_send", [](App& a) { a.state<NdiState>()->sender.reset(); });
    s.hooks.stop_ndi_receive = hook("ndi_receive", [](App& a) { a.state<NdiState>()->receiver.reset(); });
    s.hooks.finish_overlay_recording =
        hook("overlay", [](App& a) { a.state<OverlayRecorderState>()->value.reset(); });
    s.hooks.stop_decklink_outputs = hook("decklink", [](App& a) {
      auto dl = a.state<DeckLinkFillKeyState>();
      std::lock_guard<std::mutex> lock(dl->mu);
      dl->outputs.clear();
    });
  }

  void set_live(const LiveActivities& a) {
    App& app = t.app();
    if (a.recording) app.state<PipelineState>()->value = busy_handle<RecordingPipeline>();
    if (a.streaming) app.state<StreamingState>()->value = busy_handle<StreamingPipeline>();
    // Only the receiver is made busy; a test that needs a live sender sets it itself.
    if (a.ndi) app.state<NdiState>()->receiver = busy_handle<NdiReceiver>();
    if (a.overlay_recording) app.state<OverlayRecorderState>()->value = busy_handle<OverlayRecorder>();
    if (a.decklink) {
      auto dl = app.state<DeckLinkFillKeyState>();
      std::lock_guard<std::mutex> lock(dl->mu);
      dl->outputs[0] = DeckLinkFillKeyState::Entry{"DeckLink Duo", "1080p50", 1, nullptr};
    }
  }

  // Runs the main loop until the application exits; the exit code.
  int run_until_exit() {
    // Shared with the watchdog thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      // A deadline, not a timing assertion: a shut-down that never exits fails.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // Ends a stuck loop with code -1, so a test that expects 0 fails instead of hanging.
      if (!done) t.main().quit(-1);
    });
    const int code = t.main().run();
    // Must be set before the join, or the watchdog would keep polling until its 20 s deadline.
    done = true;
    watchdog.join();
    return code;
  }
};

}  // namespace

TEST(Quit, NothingLiveAsksThePlainQuestionAndExitsAfter200ms) {
  QuitFixture fx;
  // Subscribed before the quit, so that the shutdown message sent on the way out is received.
  auto relay = fx.t.app().state<WsBroadcast>()->hub->subscribe();
  fx.w->at("main").visible = true;
  const auto before = fx.clock->now();
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  ASSERT_EQ(fx.prompts.size(), 1u);
  EXPECT_EQ(fx.prompts[0].title, "Confirm Quit");
  EXPECT_EQ(fx.prompts[0].message, "Are you sure you want to quit Zemlox?");
  EXPECT_EQ(fx.prompts[0].kind, "warning");
  EXPECT_EQ(fx.prompts[0].buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"focus main"}));  // brought forward before the dialog
  EXPECT_EQ(fx.run_until_exit(), 0);
  // The manual clock moves by exactly the time waited, so equality is a fair check here.
  EXPECT_EQ(fx.clock->now() - before, 200ms);
  auto got = relay->recv_for(1s);
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(*got.item, R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})");
  // With nothing live, no stop hook is called at all.
  EXPECT_TRUE(fx.calls.empty());
  // The shutdown message is relayed but leaves no entry in the state cache.
  EXPECT_TRUE(fx.t.app().state<WsStateCache>()->entries.empty());
}

TEST(Quit, EverythingLiveIsStoppedInOrderThenRelayedThenExit) {
  QuitFixture fx;
  fx.set_live({true, true, true, true, true});
  // set_live covers only the receiving side of NDI, so the sender is added here to have both
  // directions live.
  fx.t.app().state<NdiState>()->sender = busy_handle<NdiSender>();
  fx.w->at("controller").visible = true;
  fx.w->at("main").visible = true;
  const auto before = fx.clock->now();
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  EXPECT_EQ(fx.prompts.at(0).message,
            "Recording, Streaming, Overlay Recording & DeckLink Output is active. Quitting now may cause data "
            "loss.\nAre you sure you want to quit?");
  // Both windows are visible, and only the controller is focused.
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"focus controller"}));
  EXPECT_EQ(fx.run_until_exit(), 0);
  EXPECT_EQ(fx.calls,
            (std::vector<std::string>{"pipeline", "streaming", "ndi_send", "ndi_receive", "overlay", "decklink"}));
  // 200 ms, and 400 ms more after NDI.
  EXPECT_EQ(fx.clock->now() - fx.last_hook_time, 600ms);
}

TEST(Quit, OnlyNdiReceiveStopsBothDirectionsAndWaits600ms) {
  QuitFixture fx;
  // This sets the receiver alone, yet both NDI hooks are expected below: one live direction is
  // enough to stop both.
  fx.set_live({false, false, true, false, false});
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  EXPECT_EQ(fx.prompts.at(0).message.substr(0, 20), "Streaming is active.");
  EXPECT_EQ(fx.run_until_exit(), 0);
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"ndi_send", "ndi_receive"}));
  EXPECT_EQ(fx.clock->now() - fx.last_hook_time, 600ms);
}

TEST(Quit, CancelOrDismissLeavesEverythingRunning) {
  // Each answer gets a fresh fixture, so nothing left from the first can hide a stop in the
  // second.
  for (const int answer : {1, -1}) {  // "Cancel", or the dialog dismissed
    QuitFixture fx;
    fx.set_live({true, false, false, true, false});
    fx.dialogs.answer = answer;
    auto relay = fx.t.app().state<WsBroadcast>()->hub->subscribe();
    // A quit that the user turns down is still a successful call, not an error.
    ASSERT_TRUE(fx.t.call("quit_app").ok);
    EXPECT_EQ(fx.prompts.at(0).message.substr(0, 40), "Recording & Overlay Recording is active.");
    // Nothing was started: the pool has no shut-down to run.
    fx.t.app().shutdown();
    EXPECT_TRUE(fx.calls.empty());
    EXPECT_FALSE(fx.t.app().state<PipelineState>()->idle());
    EXPECT_FALSE(fx.t.app().state<OverlayRecorderState>()->empty());
    // No shutdown message may have reached the subscriber. Any status but Item will do.
    EXPECT_NE(relay->try_recv().status, RecvStatus::Item);
  }
}

TEST(Quit, OutputStartedWhileTheDialogWasOpenIsStoppedToo) {
  QuitFixture fx;
  // The dialog asked with nothing live; a command started a recording meanwhile.
  fx.dialogs.while_open = [&] { fx.set_live({true, false, false, false, false}); };
  // The message is built before the dialog opens and so names nothing live, while the stops go by
  // the states as they are after the answer. Reusing the first reading would leave the new
  // recording running.
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  EXPECT_EQ(fx.prompts.at(0).message, "Are you sure you want to quit Zemlox?");
  EXPECT_EQ(fx.run_until_exit(), 0);
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"pipeline"}));
}

TEST(Quit, MenuQuitWhileRecordingOpensTheRecordingWarning) {
  QuitFixture fx;
  fx.set_live({true, false, false, false, false});
  fx.dialogs.answer = 1;  // "Cancel"
  // The menu item leads to the same question as the quit_app command. As the answer is "Cancel",
  // no shut-down follows and the main loop need not run.
  handle_menu_event(fx.t.app(), "quit_app");
  ASSERT_EQ(fx.prompts.size(), 1u);
  EXPECT_EQ(fx.prompts[0].message,
            "Recording is active. Quitting now may cause data loss.\nAre you sure you want to quit?");
}

TEST(Quit, FocusOperatorWindowPrefersTheVisibleController) {
  QuitFixture fx;
  fx.w->at("main").visible = false;
  focus_operator_window(fx.t.app());
  EXPECT_TRUE(fx.w->log().empty());  // nothing visible: nothing focused
  fx.w->at("main").visible = true;
  fx.w->at("controller").visible = true;
  focus_operator_window(fx.t.app());
  // The log covers both calls, so its single entry also shows that main was not focused in
  // addition.
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"focus controller"}));
}

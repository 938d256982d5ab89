#include "shell/quit.hpp"

#include "common/clock.hpp"
#include "decklink/states.hpp"
#include "shell/menu.hpp"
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

namespace {

// What runs: the recording pipeline, the stream, the NDI receiver, the
// overlay recorder, a DeckLink output.
struct Live {
  bool recording = false;
  bool streaming = false;
  bool ndi = false;
  bool overlay_recording = false;
  bool decklink = false;
};

// Turns things on and leaves the rest alone: a false field does not stop what already runs. The
// ndi field sets the receiver alone, so a test that also wants sending sets that handle itself.
void set_live(App& app, const Live& a) {
  if (a.recording) app.state<PipelineState>()->value = busy_handle<RecordingPipeline>();
  if (a.streaming) app.state<StreamingState>()->value = busy_handle<StreamingPipeline>();
  if (a.ndi) app.state<NdiState>()->receiver = busy_handle<NdiReceiver>();
  if (a.overlay_recording) app.state<OverlayRecorderState>()->value = busy_handle<OverlayRecorder>();
  if (a.decklink) {
    auto dl = app.state<DeckLinkFillKeyState>();
    // The map of outputs is shared with code that reads it under dl->mu, so it is changed under
    // the same lock.
    std::lock_guard<std::mutex> lock(dl->mu);
    dl->outputs[0] = DeckLinkFillKeyState::Entry{"DeckLink Duo", "1080p50", 1, nullptr};
  }
}

// The quit question for what runs, through the outputs the application
// registers at start-up.
std::string quit_message(const Live& a) {
  TestApp t;
  set_live(t.app(), a);
  // The zx:: is needed: the helper's own name hides the function it calls.
  return zx::quit_message(t.app().outputs().held_names());
}

}  // namespace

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
    // Two bits cover the remaining outputs, bit 0 the overlay recording and bit 1 DeckLink. Eight
    // rows times four values give all 32 combinations of the five fields.
    for (int extra = 0; extra < 4; ++extra) {
      Live a{r.rec, r.stream, r.ndi, (extra & 1) != 0, (extra & 2) != 0};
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
        // The stream and NDI share the name "Streaming", which appears once even when both run.
        if (r.stream || r.ndi) words.push_back("Streaming");
        if (a.overlay_recording) words.push_back("Overlay Recording");
        if (a.decklink) words.push_back("DeckLink Output");
        std::string name;
        for (std::size_t i = 0; i < words.size(); ++i) {
          // The last name is joined with " & " and earlier ones with a comma, so three names read
          // "Recording, Streaming & DeckLink Output".
          if (i > 0) name += i + 1 == words.size() ? " & " : ", ";
          name += words[i];
        }
        expected = name + tail;
      }
      EXPECT_EQ(quit_message(a), expected) << r.rec << r.stream << r.ndi << extra;
    }
  }
  // Written out in full, so these two do not depend on the joining code above.
  EXPECT_EQ(quit_message(Live{false, false, false, true, true}),
            "Overlay Recording & DeckLink Output" + tail);
  EXPECT_EQ(quit_message(Live{true, true, false, true, true}),
            "Recording, Streaming, Overlay Recording & DeckLink Output" + tail);
}

namespace {

// An application with busy states, outputs that record their stops, and a
// scripted dialog. The outputs stand in for the real ones in the order and
// with the names the application registers (recording, streaming, NDI,
// overlay recording, DeckLink).
struct QuitFixture {
  TestApp t{TestApp::Wiring::NoOutputs};
  // The waits of the shut-down run on this clock, so the tests can compare them exactly, for
  // example with 200 ms.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeWindows> w = std::make_shared<FakeWindows>();
  std::mutex mu;
  std::vector<std::string> calls;         // stops in order
  // The time of the latest stop on the manual clock. What passes after it is the closing wait.
  Clock::time_point last_hook_time{};
  FakeDialogs dialogs;  // answers 0: "Quit"
  // Another name for the dialog's own list. It binds to dialogs, so it has to be declared after
  // it.
  std::vector<DialogRequest>& prompts = dialogs.shown;
  // The overlay recording has recorded nothing yet: quit gives it up.
  std::atomic<bool> overlay_unwritten{false};

  QuitFixture() {
    t.app().set_clock(clock);
    w->add_configured_windows();
    install(t.app(), w, &dialogs);
    App& app = t.app();
    // Builds the stop function of an output: it notes the names, clears the state so that the
    // output no longer counts as live, and takes the time. names and clear are captured by value
    // because they are gone when the factory returns; mu guards the notes, which tests read after
    // the run.
    auto stop = [this, &app](std::vector<const char*> names, std::function<void(App&)> clear) {
      return [this, &app, names, clear] {
        std::lock_guard<std::mutex> lock(mu);
        for (const char* n : names) calls.push_back(n);
        clear(app);
        last_hook_time = clock->now();
      };
    };
    auto pipeline = app.state<PipelineState>();
    auto streams = app.state<StreamingState>();
    auto ndi = app.state<NdiState>();
    auto overlay = app.state<OverlayRecorderState>();
    auto dl = app.state<DeckLinkFillKeyState>();
    // The check reads the state whenever it is called, so a recording started after registration
    // counts too.
    app.outputs().add({"Recording", [pipeline] { return !pipeline->idle(); },
                       stop({"pipeline"}, [](App& a) { a.state<PipelineState>()->value.reset(); })});
    app.outputs().add({"Streaming", [streams] { return !streams->idle(); },
                       stop({"streaming"}, [](App& a) { a.state<StreamingState>()->value.reset(); })});
    // The first check covers sending, the last one sending or receiving. One stop ends both
    // directions, and the 400 ms are added to the closing wait of 200 ms.
    app.outputs().add({"Streaming", [ndi] { return ndi->send_active(); },
                       stop({"ndi_send", "ndi_receive"},
                            [](App& a) {
                              a.state<NdiState>()->send.value.reset();
                              a.state<NdiState>()->receiver.reset();
                            }),
                       [ndi] { return ndi->send_active() || ndi->receive_active(); }, 400ms});
    // Built as a variable because give_up_unwritten is set by name before the output is moved into
    // the list.
    LiveOutput overlay_output{"Overlay Recording", [overlay] { return !overlay->empty(); },
                              stop({"overlay"}, [](App& a) { a.state<OverlayRecorderState>()->value.reset(); })};
    overlay_output.give_up_unwritten = [this] { return overlay_unwritten.load(); };
    app.outputs().add(std::move(overlay_output));
    app.outputs().add({"DeckLink Output",
                       [dl] {
                         std::lock_guard<std::mutex> lock(dl->mu);
                         return !dl->outputs.empty();
                       },
                       stop({"decklink"}, [](App& a) {
                         auto d = a.state<DeckLinkFillKeyState>();
                         std::lock_guard<std::mutex> lock(d->mu);
                         d->outputs.clear();
                       })});
  }

  // The leading :: is needed, since the member hides the free function of the same name.
  void set_live(const Live& a) { ::set_live(t.app(), a); }

  // Runs the main loop until the application exits; the exit code.
  int run_until_exit() {
    std::atomic<bool> done{false};
    // run() blocks this thread until something quits the loop, so the rescue has to come from
    // another one. It goes by the real clock, since the manual clock is no measure of a hang.
    std::thread watchdog([&] {
      // A deadline, not a timing assertion: a shut-down that never exits fails.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // -1 differs from the expected exit code 0, so a hang becomes a failed check.
      if (!done) t.main().quit(-1);
    });
    const int code = t.main().run();
    // Set before the join; otherwise the watchdog would sleep on to its 20 s deadline.
    done = true;
    watchdog.join();
    return code;
  }
};

}  // namespace

TEST(Quit, NothingLiveAsksThePlainQuestionAndExitsAfter200ms) {
  QuitFixture fx;
  // Subscribed before quitting, so that the relay waits in the queue to be read after the loop has
  // ended.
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
  EXPECT_EQ(fx.clock->now() - before, 200ms);
  EXPECT_EQ(fx.prompts.size(), 1u) << "nothing to wait for, no notice";
  auto got = relay->recv_for(1s);
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(**got.item, R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})");
  EXPECT_TRUE(fx.calls.empty());
  // The shutdown text must not stay in the cache, from which a client that connects later could be
  // told to shut down.
  EXPECT_TRUE(fx.t.app().state<WsStateCache>()->entries.empty());
}

TEST(Quit, EverythingLiveIsStoppedInOrderThenRelayedThenExit) {
  QuitFixture fx;
  fx.set_live({true, true, true, true, true});
  // set_live gave NDI a receiver; with a sender as well, both directions are live.
  fx.t.app().state<NdiState>()->send.value = busy_handle<NdiSender>();
  fx.w->at("controller").visible = true;
  fx.w->at("main").visible = true;
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  EXPECT_EQ(fx.prompts.at(0).message,
            "Recording, Streaming, Overlay Recording & DeckLink Output is active. Quitting now may cause data "
            "loss.\nAre you sure you want to quit?");
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"focus controller"}));
  EXPECT_EQ(fx.run_until_exit(), 0);
  // The stops follow the order of registration, and the two NDI names come from a single stop.
  EXPECT_EQ(fx.calls,
            (std::vector<std::string>{"pipeline", "streaming", "ndi_send", "ndi_receive", "overlay", "decklink"}));
  // While they finish, the operator is told what the application waits for.
  ASSERT_EQ(fx.prompts.size(), 2u);
  EXPECT_EQ(fx.prompts[1].title, "Quitting Zemlox");
  EXPECT_EQ(fx.prompts[1].message,
            "Finishing Recording, Streaming, Overlay Recording & DeckLink Output. Zemlox quits when the files are "
            "complete.");
  EXPECT_TRUE(fx.prompts[1].buttons.empty());
  // 200 ms, and 400 ms more after NDI.
  EXPECT_EQ(fx.clock->now() - fx.last_hook_time, 600ms);
}

TEST(Quit, TheNoticeSaysWhichOutputsEndWithoutAFile) {
  struct Row {
    Live live;
    const char* notice;
  };
  // The first row has a recording to finish, so the notice speaks of files. In the second nothing
  // will be written, and it says just that the application quits.
  const Row rows[] = {
      {{true, false, false, true, false},
       "Finishing Recording. Zemlox quits when the files are complete. Overlay Recording: nothing was recorded yet, "
       "no file is written."},
      {{false, false, false, true, false}, "Overlay Recording: nothing was recorded yet, no file is written. Zemlox quits."},
  };
  for (const auto& r : rows) {
    QuitFixture fx;
    fx.set_live(r.live);
    fx.overlay_unwritten = true;
    ASSERT_TRUE(fx.t.call("quit_app").ok);
    EXPECT_EQ(fx.run_until_exit(), 0);
    ASSERT_EQ(fx.prompts.size(), 2u);
    EXPECT_EQ(fx.prompts[1].message, r.notice);
    // Given up or not, it is stopped like the others.
    EXPECT_EQ(fx.calls.back(), "overlay");
  }
}

TEST(Quit, OnlyNdiReceiveStopsBothDirectionsAndWaits600ms) {
  QuitFixture fx;
  fx.set_live({false, false, true, false, false});
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  // The first 20 characters hold the name and " is active.", which is enough: receiving alone
  // counts as "Streaming" in the question.
  EXPECT_EQ(fx.prompts.at(0).message.substr(0, 20), "Streaming is active.");
  EXPECT_EQ(fx.run_until_exit(), 0);
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"ndi_send", "ndi_receive"}));
  EXPECT_EQ(fx.clock->now() - fx.last_hook_time, 600ms);
}

TEST(Quit, CancelOrDismissLeavesEverythingRunning) {
  for (const int answer : {1, -1}) {  // "Cancel", or the dialog dismissed
    QuitFixture fx;
    fx.set_live({true, false, false, true, false});
    fx.dialogs.answer = answer;
    auto relay = fx.t.app().state<WsBroadcast>()->hub->subscribe();
    ASSERT_TRUE(fx.t.call("quit_app").ok);
    EXPECT_EQ(fx.prompts.at(0).message.substr(0, 40), "Recording & Overlay Recording is active.");
    // Nothing was started: the pool has no shut-down to run.
    fx.t.app().shutdown();
    EXPECT_TRUE(fx.calls.empty());
    EXPECT_FALSE(fx.t.app().state<PipelineState>()->idle());
    EXPECT_FALSE(fx.t.app().state<OverlayRecorderState>()->empty());
    // Compared with Item and not with one particular status: what counts is that no shutdown text
    // was sent.
    EXPECT_NE(relay->try_recv().status, RecvStatus::Item);
  }
}

TEST(Quit, OutputStartedWhileTheDialogWasOpenIsStoppedToo) {
  // The outputs to stop are looked up after the answer, not carried over from the question. If the
  // earlier, empty list were used, this recording would still be running at the exit.
  QuitFixture fx;
  // The dialog asked with nothing live; a command started a recording meanwhile.
  fx.dialogs.while_open = [&] { fx.set_live({true, false, false, false, false}); };
  ASSERT_TRUE(fx.t.call("quit_app").ok);
  EXPECT_EQ(fx.prompts.at(0).message, "Are you sure you want to quit Zemlox?");
  EXPECT_EQ(fx.run_until_exit(), 0);
  EXPECT_EQ(fx.calls, (std::vector<std::string>{"pipeline"}));
}

TEST(Quit, MenuQuitWhileRecordingOpensTheRecordingWarning) {
  QuitFixture fx;
  fx.set_live({true, false, false, false, false});
  // Cancelling ends the matter at the question, so the test needs no main loop.
  fx.dialogs.answer = 1;  // "Cancel"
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
  EXPECT_EQ(fx.w->log(), (std::vector<std::string>{"focus controller"}));
}

// However often quitting is asked for (Ctrl+Q twice, the close button then
// Ctrl+Q), one question is open: a later request brings it forward, and the
// answer given to it acts at once.
TEST(Quit, ASecondRequestBringsTheOpenQuestionForward) {
  for (const int answer : {1, 0}) {  // "Cancel", then "Quit"
    QuitFixture fx;
    fx.set_live({true, false, false, false, false});
    // Keeps the question open and its answer function in dialogs.open, so that the test can ask
    // again before it answers.
    fx.dialogs.hold = true;
    ASSERT_TRUE(fx.t.call("quit_app").ok);
    handle_menu_event(fx.t.app(), "quit_app");
    ASSERT_TRUE(fx.t.call("quit_app").ok);
    ASSERT_EQ(fx.prompts.size(), 1u) << "one question only";
    ASSERT_EQ(fx.dialogs.open.size(), 1u);
    // Three requests were made: the first opened the question, and the other two, one from the
    // menu and one from the command, each brought it forward.
    EXPECT_EQ(fx.dialogs.brought_forward, (std::vector<std::string>{"Confirm Quit", "Confirm Quit"}));
    fx.dialogs.open[0](answer);
    if (answer == 1) {
      fx.t.app().shutdown();
      EXPECT_TRUE(fx.calls.empty());
      EXPECT_FALSE(fx.t.app().state<PipelineState>()->idle()) << "Cancel leaves the recording running";
      // Asked again after the answer: a new question.
      QuitFixture again;
      again.dialogs.hold = true;
      ASSERT_TRUE(again.t.call("quit_app").ok);
      // The Cancel has to release the open question, or the next request would bring forward a
      // dialog that is gone.
      again.dialogs.open[0](1);
      ASSERT_TRUE(again.t.call("quit_app").ok);
      EXPECT_EQ(again.prompts.size(), 2u);
      EXPECT_TRUE(again.dialogs.brought_forward.empty());
    } else {
      EXPECT_EQ(fx.run_until_exit(), 0);
      // Three requests and one answer lead to one shut-down, so the pipeline is stopped once.
      EXPECT_EQ(fx.calls, (std::vector<std::string>{"pipeline"}));
    }
  }
}

// The lifecycle of an output fed by the receiver's captures: the slot rule
// with its three ways of meeting another output, that a start that fails
// gives every capture back, and the stop side: what a stop answers and gives
// back, for an output standing in and for each of the five real ones. The
// captures are the real shared capture (filming with the silence tick) and
// the real transparent capture of receiver 1, both on a fake engine; the
// five outputs run on a synthetic capture, a hand-fed receiver picture, the
// fake NDI runtime and the fake DeckLink shim.
#include "media/capture_output.hpp"

#include "core/app.hpp"
#include "decklink/fake_decklink.hpp"
#include "decklink/fill_key.hpp"
#include "decklink/states.hpp"
#include "media/fakes.hpp"
#include "media/mixer.hpp"
#include "media/output_states.hpp"
#include "media/overlay_recorder.hpp"
#include "media/states.hpp"
#include "ndi/ndi_fixture.hpp"
#include "ndi/states.hpp"
#include "support/media_util.hpp"
#include "support/synthetic_capture.hpp"
#include "support/test_app.hpp"
#include "support/test_feed.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include <future>
#include <stdexcept>
#include <thread>

namespace zx {
namespace {

// An output that carries nothing: the lifecycle around it is under test. It
// ends when asked, unless told to hang until released.
struct Dummy : CaptureOutput {
  bool hangs = false;
  std::optional<std::string> why;  // its failure
  std::atomic<int> asked{0};
  StopSignal end;

  void request_stop() override {
    ++asked;
    if (!hangs) end.stop();
  }
  bool wait_ended(Clock& clock, Clock::duration bound) override {
    return clock.wait_for([this] { return end.stopped(); }, bound);
  }
  std::optional<std::string> failure() const override { return why; }
};

class CaptureOutputTest : public ::testing::Test {
 protected:
  CaptureOutputTest() {
    capture()->set_platform(MediaPlatform{std::make_shared<test::FakeEngine>(), nullptr, nullptr, nullptr});
    // Receiver 1's window, filmed without pause until its last subscriber leaves.
    auto engine = std::make_shared<test::FakeEngine>();
    CaptureSource window{CaptureSource::Kind::Window, 7, "Zemlox-QTV Receiver", 7};
    window.pid = ::getpid();
    engine->targets = {window};
    engine->unlimited = true;
    alpha()->set_engine(engine);
    alpha()->set_window_search(3, std::chrono::milliseconds(10));
  }
  ~CaptureOutputTest() override {
    while (capture()->running()) capture()->unsubscribe();
  }
  std::shared_ptr<SharedCaptureState> capture() { return t.app().state<SharedCaptureState>(); }
  std::shared_ptr<AlphaCaptureState> alpha() { return t.app().state<AlphaCaptureState>(); }
  bool mixer_stored() { return t.app().state<AudioMixerState>()->mixer() != nullptr; }

  // A start whose launch answers `launched` (counting its calls).
  CaptureOutputStart<Dummy> start(std::function<Expected<std::shared_ptr<Dummy>>()> launched) {
    CaptureOutputStart<Dummy> s;
    s.running_text = "running";
    s.conflict_text = "conflict";
    s.clear_ended = [this] {
      ++cleared;
      std::lock_guard<std::mutex> lock(slot.mu);
      slot.value.reset();
      slot.ended.reset();
    };
    s.prepare = [this]() -> Expected<LeaseRequest> { return request; };
    s.launch = [this, launched](const CaptureOutputLaunch& launch) {
      ++launches;
      activity = launch.activity;
      EXPECT_EQ(launch.lease.source.audio && launch.lease.source.video, request.capture.has_value());
      return launched();
    };
    return s;
  }

  test::TestApp t;
  CaptureOutputSlot<Dummy> slot;
  LeaseRequest request = CaptureRequest{};  // the shared capture on the silence tick
  int cleared = 0;
  int launches = 0;
  std::shared_ptr<ActivityHold> activity;  // of the last launch
};

TEST_F(CaptureOutputTest, SlotRuleIdleEndedRunningConcurrent) {
  using W = WhileRunning;
  struct Case {
    const char* name;
    W policy;
    bool occupied;
    bool ended;
    bool claimed;     // another start holds the slot while it launches
    bool concurrent;  // another start stores its output while this one launches
    std::string error;
    int cleared, launches;
    std::size_t subscribers;  // after the start
    bool replaced;            // the stored output is this start's, the other one gone
  } cases[] = {
      {"idle", W::Refuse, false, false, false, false, "", 0, 1, 1, false},
      {"ended by itself", W::Refuse, true, true, false, false, "", 1, 1, 1, false},
      {"running", W::Refuse, true, false, false, false, "running", 0, 0, 0, false},
      {"concurrent", W::Refuse, false, false, false, true, "conflict", 0, 1, 0, false},
      {"claim: idle", W::Claim, false, false, false, false, "", 0, 1, 1, false},
      {"claim: ended by itself", W::Claim, true, true, false, false, "", 1, 1, 1, false},
      {"claim: running", W::Claim, true, false, false, false, "running", 0, 0, 0, false},
      {"claim: another start under way", W::Claim, false, false, true, false, "running", 0, 0, 0, false},
      {"replace: running", W::Replace, true, false, false, false, "", 1, 1, 1, false},
      {"replace: ended by itself", W::Replace, true, true, false, false, "", 1, 1, 1, false},
      {"replace: concurrent", W::Replace, false, false, false, true, "", 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleared = launches = 0;
    const auto before = std::make_shared<Dummy>();
    slot.value = c.occupied ? before : nullptr;
    slot.ended = std::make_shared<std::atomic<bool>>(c.ended);
    slot.starting = c.claimed;
    const auto mine = std::make_shared<Dummy>();
    SlotFinding while_launching = SlotFinding::Free;
    auto s = start([&]() -> Expected<std::shared_ptr<Dummy>> {
      std::lock_guard<std::mutex> lock(slot.mu);
      while_launching = slot.finding_locked();
      if (c.concurrent) slot.value = before;
      return mine;
    });
    s.while_running = c.policy;
    const CommandResult r = start_capture_output(t.app(), slot, s);
    EXPECT_EQ(r.ok ? "" : r.error, c.error);
    EXPECT_EQ(cleared, c.cleared);
    EXPECT_EQ(launches, c.launches);
    EXPECT_EQ(capture()->subscriber_count(), c.subscribers);
    EXPECT_EQ(slot.value, r.ok ? mine : c.occupied || c.concurrent ? before : nullptr);
    EXPECT_EQ(slot.starting, c.claimed);  // a start lets go of the slot it claimed, whatever the outcome
    // A claimed slot is busy until the output is stored: a second start is refused.
    if (c.launches && c.policy == W::Claim) {
      EXPECT_EQ(while_launching, SlotFinding::Running);
    }
    if (c.replaced) {
      EXPECT_EQ(before.use_count(), 1);  // the slot let go of the other one
    }
    if (r.ok) {
      EXPECT_FALSE(slot.idle());
      EXPECT_EQ(slot.ended->load(), false);  // the new output's own flag
      EXPECT_TRUE(activity->held());         // a stored output keeps the display awake
      activity->release();
      capture()->unsubscribe();
    } else if (activity) {
      EXPECT_FALSE(activity->held());
    }
    activity.reset();
    slot.value.reset();
    slot.starting = false;
  }
  EXPECT_FALSE(capture()->running());
}

TEST_F(CaptureOutputTest, AStartThatFailsGivesTheCaptureBack) {
  struct Case {
    const char* name;
    std::function<Expected<std::shared_ptr<Dummy>>()> launch;
  } cases[] = {
      {"refused", []() -> Expected<std::shared_ptr<Dummy>> { return Unexpected{"encoder refused"}; }},
      {"threw", []() -> Expected<std::shared_ptr<Dummy>> { throw std::runtime_error("no thread"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool subscribed_while_launching = false;
    auto s = start([&] {
      subscribed_while_launching = capture()->running() && mixer_stored();
      return c.launch();
    });
    try {
      EXPECT_EQ(start_capture_output(t.app(), slot, s).error, "encoder refused");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no thread");
    }
    EXPECT_TRUE(subscribed_while_launching);
    EXPECT_FALSE(capture()->running());
    EXPECT_EQ(capture()->subscriber_count(), 0u);
    EXPECT_FALSE(mixer_stored());  // the stopped capture's mixer went with it
    EXPECT_TRUE(slot.empty());
  }
}

TEST_F(CaptureOutputTest, AFailedStartOfAnAlphaFedOutputGivesTheTransparentCaptureBack) {
  // Fed by receiver 1 alone (the overlay recorder, DeckLink), or by the
  // shared capture's audio and receiver 1's pictures (NDI send).
  LeaseRequest pictures;
  pictures.receiver = 1;
  LeaseRequest both = CaptureRequest{};
  both.receiver = 1;
  both.keep_mixer = true;
  struct Case {
    const char* name;
    LeaseRequest feeds;
    std::function<Expected<std::shared_ptr<Dummy>>()> launch;
    std::string error;
  } cases[] = {
      {"pictures, refused", pictures, []() -> Expected<std::shared_ptr<Dummy>> { return Unexpected{"card refused"}; },
       "card refused"},
      {"pictures, threw", pictures, []() -> Expected<std::shared_ptr<Dummy>> { throw std::runtime_error("no thread"); },
       "no thread"},
      {"audio and pictures, refused", both,
       []() -> Expected<std::shared_ptr<Dummy>> { return Unexpected{"sender refused"}; }, "sender refused"},
      {"audio and pictures, threw", both,
       []() -> Expected<std::shared_ptr<Dummy>> { throw std::runtime_error("no thread"); }, "no thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request = c.feeds;
    std::size_t alpha_subscribers = 0, capture_subscribers = 0;
    bool pictures_open = false;
    auto s = start([&]() -> Expected<std::shared_ptr<Dummy>> {
      alpha_subscribers = alpha()->subscriber_count();
      capture_subscribers = capture()->subscriber_count();
      return c.launch();
    });
    s.while_running = WhileRunning::Claim;
    s.keeps_display_awake = false;
    s.launch = [&, launch = s.launch](const CaptureOutputLaunch& l) {
      pictures_open = l.alpha.feed.frames && !l.alpha.feed.frames->closed();
      return launch(l);
    };
    std::string error;
    try {
      error = start_capture_output(t.app(), slot, s).error;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(pictures_open);
    EXPECT_EQ(alpha_subscribers, 1u);
    EXPECT_EQ(capture_subscribers, c.feeds.capture ? 1u : 0u);
    EXPECT_EQ(alpha()->subscriber_count(), 0u);
    EXPECT_FALSE(alpha()->running());
    EXPECT_EQ(capture()->subscriber_count(), 0u);
    EXPECT_FALSE(slot.starting);
    EXPECT_TRUE(slot.empty());
  }
}

TEST_F(CaptureOutputTest, StopSideIdleRunningEndedHangingAndWhileStarting) {
  // The stop's bound passes on a clock that moves as the stop waits.
  auto clock = std::make_shared<ManualClock>();
  t.app().set_clock(clock);
  struct Case {
    const char* name;
    bool stored;
    bool ended_by_itself;  // with its failure "the disk is full"
    bool hangs;            // does not end within the bound
    bool while_starting;   // the stop comes while the start launches it
    bool was_running, ended;
    std::optional<std::string> failure;
  } cases[] = {
      {"nothing stored", false, false, false, false, false, true, std::nullopt},
      {"running", true, false, false, false, true, true, std::nullopt},
      {"ended by itself", true, true, false, false, true, true, "the disk is full"},
      {"still ending past the bound", true, false, true, false, true, false, std::nullopt},
      {"while starting", true, false, false, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Dummy>();
    out->hangs = c.hangs;
    std::shared_ptr<std::atomic<bool>> ended_flag;
    StopSignal launching, go_on;
    auto s = start([&]() -> Expected<std::shared_ptr<Dummy>> {
      if (c.while_starting) {
        launching.stop();
        go_on.wait();
      }
      return out;
    });
    s.launch = [&, launch = s.launch](const CaptureOutputLaunch& l) {
      ended_flag = l.ended;
      return launch(l);
    };
    std::future<CommandResult> started;
    if (c.stored) {
      started = std::async(std::launch::async, [&] { return start_capture_output(t.app(), slot, s); });
      if (c.while_starting) {
        launching.wait();
      } else {
        ASSERT_TRUE(started.get().ok);
      }
    }
    if (c.ended_by_itself) {
      out->why = "the disk is full";
      out->end.stop();
      ended_flag->store(true);
    }
    auto stopping = std::async(std::launch::async, [&] { return stop_capture_output(t.app(), slot); });
    if (c.while_starting) {
      // Not an assertion: the stop has the time to meet the start under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(out->asked.load(), 0) << "nothing is stopped before it has started";
      go_on.stop();
      EXPECT_TRUE(started.get().ok);
    }
    const CaptureOutputStop r = stopping.get();
    EXPECT_EQ(r.was_running, c.was_running);
    EXPECT_EQ(r.had_ended, c.ended_by_itself);
    EXPECT_EQ(r.ended, c.ended);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(out->asked.load(), c.stored ? 1 : 0);
    // Whether it ended or not, it has left the slot and given back what it held.
    EXPECT_TRUE(slot.empty());
    EXPECT_FALSE(slot.live());
    EXPECT_EQ(capture()->subscriber_count(), 0u);
    if (activity) EXPECT_FALSE(activity->held());
    EXPECT_EQ(slot.finishing.size(), c.ended ? 0u : 1u);
    if (!c.ended) {
      // Kept until it has ended; the next stop lets go of it.
      out->end.stop();
      EXPECT_FALSE(stop_capture_output(t.app(), slot).was_running);
      EXPECT_TRUE(slot.finishing.empty());
    }
    EXPECT_EQ(out.use_count(), 1);
    activity.reset();
  }
}

// The five outputs through their commands, on a synthetic shared capture, a
// hand-fed receiver picture, the fake NDI runtime, the fake DeckLink shim and
// a private RTMP ingest.
class EveryOutputStopTest : public ::testing::Test {
 protected:
  EveryOutputStopTest() {
    t.app().state<SharedCaptureState>()->set_platform(
        MediaPlatform{std::make_shared<test::FakeEngine>(), nullptr, nullptr, synthetic});
    set_alpha_feed_source(t.app(), 1, feed);
    t.app().state<NdiState>()->runtime = ndi.rt;
    if (shim) fake_card = reinterpret_cast<test::FakeDeckLink* (*)()>(::dlsym(shim->handle(), "fake_decklink_state"))();
    if (fake_card) {
      fake_card->reset();
      fake_card->devices_json = R"([{"name":"Card","supportsExternalKeying":true,"supportsInternalKeying":false}])";
    }
    t.app().state<DeckLinkFillKeyState>()->shim = shim;
    ingest = test::RtmpIngest::start(ingest_dir.path());
    // A start is held where it takes its first lease, when a test asks.
    synthetic->on_subscribe = [this] { gate.pass(); };
    feed->on_subscribe = [this] { gate.pass(); };
    t.app().add_event_sink([this](const std::string& e, const json& p) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(e, p);
    });
    // The receiver keeps drawing.
    painter = std::thread([this] {
      while (!painting_done.stopped()) {
        feed->offer(test::picture_of(64, 36));
        painting_done.wait_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~EveryOutputStopTest() override {
    painting_done.stop();
    painter.join();
  }

  // Holds the next subscription until released.
  struct Gate {
    std::mutex mu;
    bool armed = false;
    std::shared_ptr<StopSignal> entered, released;
    void arm() {
      std::lock_guard<std::mutex> lock(mu);
      armed = true;
      entered = std::make_shared<StopSignal>();
      released = std::make_shared<StopSignal>();
    }
    void pass() {
      std::shared_ptr<StopSignal> in, out;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!armed) return;
        armed = false;
        in = entered;
        out = released;
      }
      in->stop();
      out->wait();
    }
  };

  std::size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; }));
  }
  int media_delivered() {
    std::lock_guard<std::mutex> lock(feed->mu);
    return feed->delivered + synthetic->delivered();
  }
  bool nothing_held() {
    return !t.app().outputs().any_live() && synthetic->subscribers() == 0 && feed->live() == 0;
  }

  test::TestApp t;
  std::shared_ptr<test::SyntheticCapture> synthetic = std::make_shared<test::SyntheticCapture>();
  std::shared_ptr<test::TestFeed> feed = std::make_shared<test::TestFeed>();
  test::FakeNdiRuntime ndi;
  std::shared_ptr<decklink::Shim> shim = decklink::Shim::open(ZEMLOX_FAKE_DECKLINK);
  test::FakeDeckLink* fake_card = nullptr;
  test::TempDir ingest_dir;
  std::unique_ptr<test::RtmpIngest> ingest;
  Gate gate;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  StopSignal painting_done;
  std::thread painter;
};

TEST_F(EveryOutputStopTest, StopsAnswerOnceEndedWhileStartingAndAfterTheCaptureWentAway) {
  ASSERT_TRUE(ndi.ok());
  ASSERT_TRUE(fake_card);
  using namespace std::chrono_literals;
  struct Output {
    const char* name;
    std::function<CommandResult()> start;
    std::string stop;
    json stop_args;
    // Its capture goes away under it; then how the output shows it has ended.
    std::function<void()> lose_capture;
    std::function<bool()> ended_by_itself;
    std::string answer_after;  // the stop's answer then ("" for null; a prefix)
    // What shows that it has ended: its file, its sender, its card.
    std::function<bool()> gone;
    std::string nothing_yet{};  // the answer of a stop before its first picture, if it has one
  };
  int n = 0;
  auto file = [&](const char* ext) { return (t.root() / (std::to_string(++n) + ext)).string(); };
  std::string rec_path, overlay_path;
  // A whole file (its container finished), whatever it holds.
  auto probes = [](const std::string& path) { return test::ffprobe(path, false).has_value(); };
  const Output outputs[] = {
      {"recording",
       [&] {
         rec_path = file(".mp4");
         return t.call("start_pipeline_recording",
                       {{"outputPath", rec_path}, {"width", 640}, {"height", 360}, {"fps", 30},
                        {"videoBitrate", 1000000}, {"audioBitrate", 128000}},
                       30s);
       },
       "stop_pipeline_recording", json::object(), [&] { synthetic->end_subscribers(); },
       [&] { return t.app().state<PipelineState>()->idle(); }, "Recording stopped unexpectedly: ",
       [&] { return probes(rec_path); }},
      {"stream",
       [&] {
         return t.call("start_ffmpeg_streaming",
                       {{"rtmpUrl", ingest ? ingest->rtmp_url() : ""}, {"streamKey", std::to_string(++n)},
                        {"videoBitrate", 1000000}},
                       30s);
       },
       "stop_ffmpeg_streaming", json::object(), [&] { synthetic->end_subscribers(); },
       [&] { return t.app().state<StreamingState>()->idle(); }, "Streaming is not active.", [] { return true; }},
      {"overlay recording",
       [&] {
         overlay_path = file(".mov");
         return t.call("start_overlay_recording", {{"outputPath", overlay_path}, {"maxDurationSecs", 60}});
       },
       "stop_overlay_recording", json::object(), [&] { feed->end(); },
       [&] { return t.app().state<OverlayRecorderState>()->empty(); }, "", [&] { return probes(overlay_path); },
       std::string(overlay_recorder::kOverlayFailedPrefix) + overlay_recorder::kStoppedBeforeFirstPicture},
      {"NDI send", [&] { return t.call("ndi_start_send"); }, "ndi_stop_send", json::object(), [&] { feed->end(); },
       [&] { return count("ndi-send-status") > 0; }, "",
       [&] {
         std::lock_guard<std::mutex> lock(ndi.fake->mu);
         return ndi.fake->live_senders == 0;
       }},
      {"DeckLink fill and key",
       [&] { return t.call("start_fill_key_output", {{"deviceIndex", 0}, {"displayMode", 1215312437}}); },
       "stop_fill_key_output", {{"deviceIndex", 0}}, [&] { feed->end(); },
       [&] { return t.call("fill_key_output_status").value["active"] == false; }, "",
       [&] {
         std::lock_guard<std::mutex> lock(fake_card->mu);
         return fake_card->open_handles == 0;
       }},
  };
  // Stopped by its command while it runs, while its start is under way,
  // after its capture went away; or by quit, through the live outputs.
  enum class When { Running, WhileStarting, AfterTheCaptureWentAway, AtQuit };
  for (const auto& o : outputs) {
    if (std::string(o.name) == "stream" && !ingest) {
      ADD_FAILURE() << "nginx RTMP ingest unavailable: the stream is not checked";
      continue;
    }
    for (When when : {When::Running, When::WhileStarting, When::AfterTheCaptureWentAway, When::AtQuit}) {
      SCOPED_TRACE(std::string(o.name) + (when == When::Running         ? ", running"
                                          : when == When::WhileStarting ? ", while starting"
                                          : when == When::AtQuit        ? ", at quit"
                                                                        : ", after its capture went away"));
      CommandResult stopped;
      if (when == When::WhileStarting) {
        gate.arm();
        auto started = std::async(std::launch::async, o.start);
        gate.entered->wait();
        auto stopping = std::async(std::launch::async, [&] { return t.call(o.stop, o.stop_args, 60s); });
        // Not an assertion: the stop has the time to meet the start under way.
        std::this_thread::sleep_for(100ms);
        gate.released->stop();
        const CommandResult r = started.get();
        EXPECT_TRUE(r.ok) << r.error;
        stopped = stopping.get();
      } else {
        const int before = media_delivered();
        const CommandResult r = o.start();
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(t.app().outputs().any_live());
        // Some media handed to it first (a third of a second's pictures).
        ASSERT_TRUE(test::poll_until([&] { return media_delivered() - before >= 10; }, 30000));
        if (when == When::AfterTheCaptureWentAway) {
          o.lose_capture();
          ASSERT_TRUE(test::poll_until(o.ended_by_itself, 30000));
        }
        if (when == When::AtQuit) {
          ASSERT_EQ(t.app().outputs().held_names().size(), 1u);
          (void)t.app().outputs().stop_held();
        } else {
          stopped = t.call(o.stop, o.stop_args, 60s);
        }
      }
      // Stopped as soon as it has started, a recording of the receiver alone
      // may have had no picture yet: it says so.
      const bool nothing_yet = when == When::WhileStarting && !stopped.ok && stopped.error == o.nothing_yet;
      const std::string& expected = when == When::AfterTheCaptureWentAway ? o.answer_after : std::string();
      if (expected.empty()) {
        EXPECT_TRUE(stopped.ok || nothing_yet) << stopped.error;
      } else {
        EXPECT_EQ(stopped.error.rfind(expected, 0), 0u) << stopped.error;
      }
      // Answered once it has ended: nothing is on air, no capture is held,
      // and what it made is complete.
      EXPECT_TRUE(nothing_held());
      if (!nothing_yet) EXPECT_TRUE(o.gone());
    }
  }
  EXPECT_EQ(count("pipeline_error"), 2u);  // the recording's and the stream's lost capture
}

}  // namespace
}  // namespace zx

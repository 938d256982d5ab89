// The lifecycle of an output fed by the receiver's captures: the slot rule
// with its three ways of meeting another output, and that a start that fails
// gives every capture back. The captures are the real shared capture
// (filming with the silence tick) and the real transparent capture of
// receiver 1, both on a fake engine.
#include "media/capture_output.hpp"

#include "core/app.hpp"
#include "media/fakes.hpp"
#include "media/mixer.hpp"
#include "media/states.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

namespace zx {
namespace {

// An output that carries nothing: the lifecycle around it is under test.
struct Dummy {};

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

}  // namespace
}  // namespace zx

// The lifecycle of an output fed by the shared capture: the slot rule, and
// that a start that fails gives the capture back. The capture is the real
// shared capture on a fake engine, filming with the silence tick.
#include "media/capture_output.hpp"

#include "core/app.hpp"
#include "media/fakes.hpp"
#include "media/mixer.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zx {
namespace {

// An output that carries nothing: the lifecycle around it is under test.
struct Dummy {};

class CaptureOutputTest : public ::testing::Test {
 protected:
  CaptureOutputTest() {
    capture()->set_platform(MediaPlatform{std::make_shared<test::FakeEngine>(), nullptr, nullptr, nullptr});
  }
  ~CaptureOutputTest() override {
    while (capture()->running()) capture()->unsubscribe();
  }
  std::shared_ptr<SharedCaptureState> capture() { return t.app().state<SharedCaptureState>(); }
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
    s.prepare = []() -> Expected<CaptureRequest> { return CaptureRequest{}; };  // the silence tick
    s.launch = [this, launched](const CaptureOutputLaunch& launch) {
      ++launches;
      activity = launch.activity;
      EXPECT_TRUE(launch.lease.source.audio && launch.lease.source.video);
      return launched();
    };
    return s;
  }

  test::TestApp t;
  CaptureOutputSlot<Dummy> slot;
  int cleared = 0;
  int launches = 0;
  std::shared_ptr<ActivityHold> activity;  // of the last launch
};

TEST_F(CaptureOutputTest, SlotRuleIdleEndedRunningConcurrent) {
  struct Case {
    const char* name;
    bool occupied;
    bool ended;
    bool concurrent;  // another start stores its output while this one launches
    std::string error;
    int cleared, launches;
    std::size_t subscribers;  // after the start
  } cases[] = {
      {"idle", false, false, false, "", 0, 1, 1},
      {"ended by itself", true, true, false, "", 1, 1, 1},
      {"running", true, false, false, "running", 0, 0, 0},
      {"concurrent", false, false, true, "conflict", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleared = launches = 0;
    const auto before = std::make_shared<Dummy>();
    slot.value = c.occupied ? before : nullptr;
    slot.ended = std::make_shared<std::atomic<bool>>(c.ended);
    const auto mine = std::make_shared<Dummy>();
    auto s = start([&]() -> Expected<std::shared_ptr<Dummy>> {
      if (c.concurrent) {
        std::lock_guard<std::mutex> lock(slot.mu);
        slot.value = before;
      }
      return mine;
    });
    const CommandResult r = start_capture_output(t.app(), slot, s);
    EXPECT_EQ(r.ok ? "" : r.error, c.error);
    EXPECT_EQ(cleared, c.cleared);
    EXPECT_EQ(launches, c.launches);
    EXPECT_EQ(capture()->subscriber_count(), c.subscribers);
    EXPECT_EQ(slot.value, r.ok ? mine : before);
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

}  // namespace
}  // namespace zx

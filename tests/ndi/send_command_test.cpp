// NDI send through the command table: the shared capture on a fake engine
// and microphone, the receiver pictures from a hand-fed source, the fake runtime.
#include "core/app.hpp"
#include "media/capture.hpp"
#include "media/fakes.hpp"
#include "ndi/runtime.hpp"
#include "ndi/states.hpp"
#include "media/states.hpp"
#include "ndi_fixture.hpp"
#include "support/test_app.hpp"
#include "support/test_feed.hpp"

#include <gtest/gtest.h>

namespace zx {
namespace {

// Puts a fake in each outside place the send command reaches: capture engine, audio host, NDI
// runtime and receiver pictures. The commands themselves run through the test application's table.
struct SendCmdRig {
  test::TestApp t;
  test::FakeNdiRuntime ndi;
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<test::FakeDevice> mic =
      std::make_shared<test::FakeDevice>("Mic", AudioStreamConfig{2, 48000, SampleFormat::F32});
  std::shared_ptr<test::TestFeed> feed = std::make_shared<test::TestFeed>();
  std::shared_ptr<SharedCaptureState> capture = t.app().state<SharedCaptureState>();
  std::mutex mu;
  int crashed = 0;

  SendCmdRig() {
    engine->targets = {{CaptureSource::Kind::Window, 42, "Zemlox Receiver", 42}};
    host->devices = {mic};
    host->default_device = mic;
    capture->set_platform(MediaPlatform{engine, host, nullptr, nullptr});
    t.app().state<NdiState>()->runtime = ndi.rt;
    set_alpha_feed_source(t.app(), 1, feed);
    t.app().add_event_sink([this](const std::string& e, const json& p) {
      // Other events pass through the same sink and are ignored.
      if (e != "ndi-send-status") return;
      std::lock_guard<std::mutex> lock(mu);
      // Adds 1 only when the payload is exactly this object; an extra field would make it a
      // different value and leave the count alone.
      crashed += p == json{{"state", "crashed"}};
    });
  }
  // Sends the stop even if the test failed halfway, so that sending ends while the fakes and the
  // event sink's members still exist.
  ~SendCmdRig() { t.call("ndi_stop_send"); }
  bool active() { return t.call("ndi_send_active").value == true; }
  std::size_t audio_calls() {
    // Audio may be recorded while the test is looking, so the size is read under the fake's lock.
    std::lock_guard<std::mutex> lock(ndi.fake->mu);
    return ndi.fake->audio.size();
  }
  // 960 samples over two channels are 480 per channel, which is 10 ms at 48000 Hz.
  void speak() { mic->deliver(SampleFormat::F32, std::vector<float>(960, 0.25f)); }
};

TEST(NdiSendCommand, InitialisationFailureIsTheCommandsError) {
  SendCmdRig r;
  ASSERT_TRUE(r.ndi.ok());
  // Set after the rig is built, because the fixture's reset turns it back to true.
  r.ndi.fake->init_result = false;
  EXPECT_EQ(r.t.call("ndi_start_send").error, "NDI SDK initialization failed");
  EXPECT_EQ(r.t.call("ndi_start_receive", {{"sourceName", "Cam"}}).error, "NDI SDK initialization failed");
  // Listing reports an empty array where the two starts report an error.
  EXPECT_EQ(r.t.call("ndi_list_sources").value, json::array());
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.capture->running());
}

TEST(NdiSendCommand, WithoutTheRuntimeStartsSayWhyAndChangeNothing) {
  // With no runtime of its own the state falls back to the process's, so an installed one would
  // make the starts below succeed or fail differently.
  if (ndi::Runtime::process()) GTEST_SKIP() << "an NDI runtime is installed here";
  SendCmdRig r;
  r.t.app().state<NdiState>()->runtime = nullptr;  // the process's: none
  // Counts stops, to show that a start which fails leaves a running camera alone.
  struct CountingCamera : CameraControl {
    std::atomic<int> stops{0};
    void stop() override { ++stops; }
  };
  auto camera = std::make_shared<CountingCamera>();
  {
    auto cs = r.t.app().state<CameraState>();
    std::lock_guard<std::mutex> lock(cs->mu);
    cs->control = camera;
  }
  struct Row {
    const char* command;
    json args;
  } rows[] = {{"ndi_start_send", json::object()}, {"ndi_start_receive", {{"sourceName", "Cam"}}}};
  for (const auto& row : rows) EXPECT_EQ(r.t.call(row.command, row.args).error, "NDI SDK initialization failed");
  EXPECT_FALSE(r.active());
  EXPECT_EQ(r.t.call("ndi_receive_active").value, false);
  // No capture started, no receiver picture asked for, the camera left running.
  EXPECT_FALSE(r.capture->running());
  EXPECT_EQ(r.feed->subscribes, 0);
  EXPECT_EQ(camera->stops, 0);
  EXPECT_FALSE(r.t.app().outputs().any_live());
}

TEST(NdiSendCommand, AFailedStartUndoesEverythingBeforeIt) {
  SendCmdRig r;
  ASSERT_TRUE(r.ndi.ok());
  r.feed->fail = true;
  EXPECT_EQ(r.t.call("ndi_start_send").error, "receiver window not found");
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.t.app().outputs().any_live());
  EXPECT_EQ(r.capture->subscriber_count(), 0u);
  // The failure comes before a sender is created, so there is none to take down.
  EXPECT_EQ(r.ndi.fake->count("send_create"), 0);
}

TEST(NdiSendCommand, ClosedPictureSourceReportsOneCrashWhileAudioGoesOn) {
  SendCmdRig r;
  ASSERT_TRUE(r.ndi.ok());
  ASSERT_TRUE(r.t.call("ndi_start_send").ok);
  EXPECT_TRUE(r.active());
  EXPECT_TRUE(r.capture->running());
  r.feed->push(test::picture_of(40, 30));
  // Waits for the real picture to arrive first, so that the blank one is certain to be the second
  // entry.
  ASSERT_TRUE(r.ndi.wait([&] { return r.ndi.fake->video.size() == 1; }));
  r.speak();
  ASSERT_TRUE(test::eventually([&] { return r.audio_calls() > 0; }));

  r.feed->end();  // the receiver window went away
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard<std::mutex> lock(r.mu);
    return r.crashed == 1;
  }));
  // Earlier audio is already counted, so only growth beyond this number proves that sound still
  // flows after the pictures ended.
  const std::size_t before = r.audio_calls();
  r.speak();
  ASSERT_TRUE(test::eventually([&] { return r.audio_calls() > before; }));
  EXPECT_TRUE(r.active());

  ASSERT_TRUE(r.t.call("ndi_stop_send").ok);
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.capture->running());
  std::lock_guard<std::mutex> lock(r.ndi.fake->mu);
  EXPECT_EQ(r.ndi.fake->live_senders, 0);
  // The real picture and one blank. The blank keeps the real one's width of 40, so receivers see
  // the same shape go dark.
  ASSERT_EQ(r.ndi.fake->video.size(), 2u);
  EXPECT_TRUE(r.ndi.fake->video[1].all_zero);
  EXPECT_EQ(r.ndi.fake->video[1].record.xres, 40);
  std::lock_guard<std::mutex> lock2(r.mu);
  EXPECT_EQ(r.crashed, 1);  // a stop is no crash
}

TEST(NdiSendCommand, StartingTwiceLeavesOneSender) {
  SendCmdRig r;
  ASSERT_TRUE(r.ndi.ok());
  ASSERT_TRUE(r.t.call("ndi_start_send").ok);
  ASSERT_TRUE(r.ndi.wait([&] { return r.ndi.fake->live_senders == 1; }));
  ASSERT_TRUE(r.t.call("ndi_start_send").ok);
  // sender_names only grows, so a size of 2 proves that the second create happened. Waiting for
  // live_senders alone could pass at once on the first sender.
  ASSERT_TRUE(r.ndi.wait([&] { return r.ndi.fake->sender_names.size() == 2; }));
  // Only now does a count of 1 mean that the old sender is gone and the new one remains.
  EXPECT_TRUE(r.ndi.wait([&] { return r.ndi.fake->live_senders == 1; }));
  EXPECT_EQ(r.capture->subscriber_count(), 1u);
  // The restart must also let go of the first picture subscription, or two would be live here.
  EXPECT_EQ(r.feed->live(), 1);
  EXPECT_TRUE(r.active());
  ASSERT_TRUE(r.t.call("ndi_stop_send").ok);
  EXPECT_EQ(r.capture->subscriber_count(), 0u);
  EXPECT_EQ(r.feed->live(), 0);
}

}  // namespace
}  // namespace zx

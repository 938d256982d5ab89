// The shared capture with a controllable engine and audio device.
#include "media/capture.hpp"
#include "media/fakes.hpp"
#include "media/video.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zx;
using namespace std::chrono_literals;
using zx::test::eventually;
using zx::test::FakeDevice;
using zx::test::FakeEngine;
using zx::test::FakeHost;

namespace {

struct Rig {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDevice> mic =
      std::make_shared<FakeDevice>("Desk Mic", AudioStreamConfig{2, 48000, SampleFormat::F32});
  SharedCaptureState state;
  std::shared_ptr<std::atomic<bool>> mic_flag = std::make_shared<std::atomic<bool>>(false);

  Rig() : state(MediaPlatform{}) {
    host->devices = {mic};
    host->default_device = mic;
    state.set_platform(MediaPlatform{engine, host, nullptr, nullptr});
  }
  ~Rig() {
    while (state.running()) state.unsubscribe();
  }

  CaptureRequest request(bool audio_input) {
    CaptureRequest r;
    r.use_audio_input = audio_input;
    r.mic_enabled = mic_flag;
    return r;
  }
};

// Waits for the capture's threads of earlier tests to end.
void settle() { ASSERT_TRUE(eventually([] { return live_capture_threads() == 0; })); }

}  // namespace

TEST(SharedCapture, SilenceTickDeliversTenMillisecondChunksOnTheClock) {
  settle();
  Rig rig;
  auto sub = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(sub->mixer);
  std::uint64_t expect_pts = 0;
  for (int i = 0; i < 5; ++i) {
    auto chunk = sub->audio.recv_for(2s);
    ASSERT_TRUE(chunk);
    const AudioChunk& c = **chunk;
    EXPECT_EQ(c.frame, expect_pts);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.sample_rate, 48000u);
    ASSERT_EQ(c.samples.size(), 960u);
    for (float v : c.samples) ASSERT_EQ(v, 0.0f);
    expect_pts += 480;
  }

  // Media audio pushed into the subscription's mixer replaces the silence.
  // The chunks already waiting come first: on a busy machine the tick
  // makes up for lost time, and they can be many.
  sub->mixer->push(std::vector<float>(960, 0.25f));
  bool heard = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    auto chunk = sub->audio.recv_for(2s);
    ASSERT_TRUE(chunk);
    heard = (*chunk)->samples[0] == 0.25f;
  }
  EXPECT_TRUE(heard);
}

TEST(SharedCapture, LaterSubscribersJoinWithoutMixerAndTheLastStops) {
  settle();
  Rig rig;
  EXPECT_FALSE(rig.state.unsubscribe());  // nothing runs
  auto a = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(a);
  CaptureRequest other = rig.request(false);
  other.fps = 5;
  other.sample_rate = 44100;
  other.window_title = "Something else";
  auto b = rig.state.subscribe(other);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->mixer);
  EXPECT_EQ(b->clock, a->clock);
  EXPECT_EQ(b->clock->rate.load(), 48000u);
  EXPECT_EQ(rig.state.subscriber_count(), 2u);

  EXPECT_FALSE(rig.state.unsubscribe());
  EXPECT_TRUE(rig.state.unsubscribe());
  EXPECT_FALSE(rig.state.running());
  // Both receivers close once the capture has stopped.
  EXPECT_TRUE(eventually([&] { return a->audio.closed() && a->video.closed() && b->video.closed(); }));
  EXPECT_TRUE(eventually([] { return live_capture_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return rig.engine->capturers() == 0; }));

  // A new first subscriber gets a fresh clock starting at 0.
  auto c = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(c);
  EXPECT_NE(c->clock, a->clock);
  auto first = c->audio.recv_for(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->frame, 0u);
}

TEST(SharedCapture, SwitchesFromTheTickToTheDeviceOnTheSameClock) {
  settle();
  Rig rig;
  auto a = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->audio.recv_for(2s));
  auto b = rig.state.subscribe(rig.request(true));
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(rig.state.device_audio());
  const std::uint64_t at_switch = a->clock->frames.load();
  EXPECT_GT(at_switch, 0u);

  // Drain whatever the tick left, then the first subscriber hears the device.
  while (a->audio.try_recv()) {
  }
  const std::vector<float> buf(2 * 256, 0.0f);
  ASSERT_TRUE(rig.mic->deliver(SampleFormat::F32, buf));
  auto chunk = a->audio.recv_for(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)->frame, at_switch);
  EXPECT_EQ((*chunk)->samples.size(), 512u);
  EXPECT_EQ(a->clock->frames.load(), at_switch + 256);
  // No tick runs any more: the clock stands still while the device is silent.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->clock->frames.load(), at_switch + 256);

  EXPECT_FALSE(rig.state.unsubscribe());
  EXPECT_TRUE(rig.state.unsubscribe());
  EXPECT_TRUE(eventually([&] { return rig.mic->open_streams() == 0; }));
}

TEST(SharedCapture, FailedSwitchKeepsTheTickRunning) {
  settle();
  Rig rig;
  rig.mic->build_fails = true;
  auto a = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(a);
  auto b = rig.state.subscribe(rig.request(true));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Audio capture failed: device busy");
  EXPECT_EQ(rig.state.subscriber_count(), 1u);
  // The first subscriber's audio goes on, continuous on the clock.
  while (a->audio.try_recv()) {
  }
  auto c1 = a->audio.recv_for(2s);
  auto c2 = a->audio.recv_for(2s);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ((*c2)->frame, (*c1)->frame + 480);
  EXPECT_FALSE(a->audio.closed());
}

TEST(SharedCapture, DeviceFailureAtStartLeavesNothingRunning) {
  settle();
  Rig rig;
  rig.host->default_device = nullptr;
  auto a = rig.state.subscribe(rig.request(true));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Audio capture failed: Default audio input device not found");
  EXPECT_FALSE(rig.state.running());
  EXPECT_TRUE(eventually([] { return live_capture_threads() == 0; }));
}

TEST(SharedCapture, PicturesAreStampedFromTheAudioClockPlusTheOffset) {
  settle();
  Rig rig;
  auto sub = rig.state.subscribe(rig.request(true));
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(eventually([&] { return rig.state.video_pts_offset() == 20000u; }));

  // Before the device delivers, the time stamp is the offset alone.
  rig.engine->grant(1);
  auto f1 = sub->video.recv_for(5s);
  ASSERT_TRUE(f1);
  EXPECT_EQ((*f1)->pts_us, 20000);
  EXPECT_EQ((*f1)->width, 2u);

  // 4800 frames at 48000 Hz are 100 ms.
  ASSERT_TRUE(rig.mic->deliver(SampleFormat::F32, std::vector<float>(9600, 0.0f)));
  rig.engine->grant(2);
  auto f2 = sub->video.recv_for(5s);
  auto f3 = sub->video.recv_for(5s);
  ASSERT_TRUE(f2 && f3);
  EXPECT_EQ((*f2)->pts_us, 120000);
  EXPECT_EQ((*f3)->pts_us, 120000);  // the device is silent: the clock stands still
}

TEST(SharedCapture, AFullSubscriberMissesPicturesAndTheyAreCounted) {
  settle();
  Rig rig;
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reader = rig.state.subscribe(rig.request(false));
  CaptureRequest r = rig.request(false);
  r.drop_counter = drops;
  auto idle = rig.state.subscribe(r);
  ASSERT_TRUE(reader && idle);

  for (int i = 0; i < 100; ++i) {
    rig.engine->grant(1);
    auto f = reader->video.recv_for(5s);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ((*f)->pixels->at(0), static_cast<std::uint8_t>(i));
  }
  EXPECT_TRUE(eventually([&] { return drops->load() == 36u; }));
  EXPECT_EQ(idle->video.size(), 64u);
  // The first 64 are the ones it kept.
  auto first = idle->video.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->pixels->at(0), 0);
}

TEST(SharedCapture, ADroppedReceiverIsRemovedAndOthersKeepReceiving) {
  settle();
  Rig rig;
  auto a = rig.state.subscribe(rig.request(false));
  auto b = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(a && b);
  b->video = CaptureReceiver<CapturedFramePtr>();  // the subscriber lets go of its receiver
  for (int i = 0; i < 70; ++i) {
    rig.engine->grant(1);
    ASSERT_TRUE(a->video.recv_for(5s)) << i;
  }
}

TEST(SharedCapture, VideoReceiversCloseWhenTheEngineCannotBeBuilt) {
  settle();
  Rig rig;
  rig.engine->failing_builds = 3;
  auto a = rig.state.subscribe(rig.request(false));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->video.recv_for(10s));  // three attempts about 1 s apart, then closed
  EXPECT_TRUE(a->video.closed());
  EXPECT_EQ(rig.engine->build_count(), 3);
  EXPECT_FALSE(a->audio.closed());
  auto b = rig.state.subscribe(rig.request(false));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Video fanout task has stopped");
  EXPECT_EQ(rig.state.subscriber_count(), 1u);
}

TEST(VideoCaptureThread, ChoosesTheSourceAndOptions) {
  // The windows of this process (the application's own).
  const auto kOwnPid = static_cast<std::uint32_t>(::getpid());
  const std::vector<CaptureSource> sources = {
      {CaptureSource::Kind::Display, 11, "DUMMY0", 11},
      {CaptureSource::Kind::Window, 100, "Launcher", 100, kOwnPid},
      {CaptureSource::Kind::Window, 200, "Zemlox-QTV RECEIVER", 200, kOwnPid},
      {CaptureSource::Kind::Window, 300, "Zemlox-QTV Receiver", 300, kOwnPid},
  };
  EXPECT_EQ(select_capture_target(sources, "Receiver")->id, 200u);
  EXPECT_EQ(select_capture_target(sources, "")->id, 100u);
  EXPECT_FALSE(select_capture_target(sources, "Nowhere"));
  EXPECT_FALSE(select_capture_target(sources, "DUMMY"));
  // Only this application's windows: another program's "receiver" is passed over.
  const std::vector<CaptureSource> mixed = {
      {CaptureSource::Kind::Window, 400, "receiver notes - Editor", 400, 77},
      {CaptureSource::Kind::Window, 500, "Zemlox-QTV Receiver", 500, 42},
      {CaptureSource::Kind::Window, 600, "Untitled receiver", 600, 0},
  };
  EXPECT_EQ(select_capture_target(mixed, "receiver", 42)->id, 500u);
  EXPECT_FALSE(select_capture_target(mixed, "receiver", 43));
  EXPECT_EQ(select_capture_target(mixed, "receiver")->id, 400u);

  struct Case {
    bool use_display;
    std::uint32_t display_id;
    std::optional<std::string> title;
    std::optional<std::uint32_t> expected_source;
    std::optional<CaptureArea> expected_crop;
    bool opaque_alpha = false;  // asked by the starting request
  };
  const std::vector<Case> cases = {
      {true, 11, "Receiver", 11, CaptureArea{0, 0, 1920, 1080}},
      {true, 99, std::nullopt, std::nullopt, CaptureArea{0, 0, 1920, 1080}},  // unknown display: main display
      {true, 99, "Receiver", 200, CaptureArea{0, 0, 1920, 1080}},
      {false, 0, "receiver", 200, std::nullopt},
      {false, 0, "Nowhere", std::nullopt, std::nullopt},
      {false, 0, "receiver", 200, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeEngine>();
    engine->targets = sources;
    engine->finish();
    VideoThreadInputs in;
    in.engine = engine;
    in.clock = std::make_shared<SampleClock>();
    in.video_sender = make_channel<CapturedFrame>(64);
    in.video_pts_offset = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.use_display = c.use_display;
    in.display_id = c.display_id;
    in.window_title = c.title;
    in.opaque_alpha = c.opaque_alpha;
    in.stop = std::make_shared<VideoStop>();
    testing::internal::CaptureStderr();
    video_capture_thread_main(in);
    // The engine ended the stream by itself (as when the window goes away).
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Screen capture error occurred.\n"), std::string::npos);
    EXPECT_TRUE(in.video_sender->closed());
    ASSERT_TRUE(engine->last_options);
    const auto& o = *engine->last_options;
    EXPECT_EQ(o.source.has_value(), c.expected_source.has_value());
    if (o.source && c.expected_source) { EXPECT_EQ(o.source->id, *c.expected_source); }
    EXPECT_EQ(o.crop, c.expected_crop);
    EXPECT_FALSE(o.transparent);
    // No output reads the alpha of the opaque capture: no pass sets it unless asked.
    EXPECT_EQ(o.alpha_ignored, !c.opaque_alpha);
    EXPECT_FALSE(o.show_cursor);
    EXPECT_EQ(o.output_resolution, CaptureResolution::P1920);
    EXPECT_EQ(o.output_format, CaptureOutputFormat::Bgra);
  }
}

TEST(VideoOffset, FollowsTheQueuedMediaAudioInSmallSteps) {
  // 100 ms queued for a long time: +3000 every step from 20000, settling at 100000.
  std::uint64_t off = 20000;
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 40; ++i) {
    off = next_video_offset(off, 100000);
    seen.push_back(off);
  }
  EXPECT_EQ(seen[0], 23000u);
  EXPECT_EQ(seen[25], 98000u);
  EXPECT_EQ(seen[26], 100000u);
  EXPECT_EQ(seen.back(), 100000u);
  // The queue empties: the offset stays.
  EXPECT_EQ(next_video_offset(100000, 0), 100000u);
  EXPECT_EQ(next_video_offset(100000, 2999), 100000u);
  // Bounds 10 ms and 300 ms.
  EXPECT_EQ(next_video_offset(11000, 3000), 10000u);
  EXPECT_EQ(next_video_offset(299000, 900000), 300000u);
  EXPECT_EQ(next_video_offset(50000, 40000), 47000u);
}

TEST(SampleClock, ConvertsWithoutOverflow) {
  EXPECT_EQ(SampleClock::frames_to_us(48000, 48000), 1000000);
  EXPECT_EQ(SampleClock::frames_to_us(1, 48000), 20);
  // frames * 1,000,000 overflows 64 bits here; the 128-bit product does not.
  EXPECT_EQ(SampleClock::frames_to_us(48000ull * 1000000000000ull, 48000), 1000000000000000000ll);
}

// The shared capture end to end: a real X window and a real PulseAudio pipe
// source, through the application's states, with the drop report running.
#include "capture_engine/engine.hpp"
#include "capture_engine/x_test_window.hpp"
#include "media/capture_commands.hpp"
#include "native/pulse_audio.hpp"
#include "native/pulse_test_source.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zx;
using namespace std::chrono_literals;

namespace {

std::uint32_t pattern(int x, int y) {
  return (static_cast<std::uint32_t>((x * 3) & 255) << 16) | (static_cast<std::uint32_t>(y & 255) << 8) | 0x40u;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

}  // namespace

TEST(SharedCaptureLive, WindowPicturesAndDeviceAudioShareOneClock) {
  if (!test::have_display() || !test::have_pulse()) GTEST_SKIP() << "needs Xvfb and the test PulseAudio daemon";
  test::PipeSource mic("zx_shared", 2);
  const std::string title = "Zemlox-QTV Receiver " + std::to_string(::getpid());
  test::XTestWindow win(title, 40, 60, 320, 180);
  win.fill(pattern);

  test::TestApp t;
  auto st = t.app().state<SharedCaptureState>();
  st->set_platform(MediaPlatform{std::make_shared<caplet::XcbCaptureEngine>(),
                                 std::make_shared<native::PulseAudioHost>(), nullptr, nullptr});
  std::mutex mu;
  std::vector<json> reports;
  t.app().add_event_sink([&](const std::string& e, const json& p) {
    if (e != "mainline-health") return;
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(p);
  });
  auto health = start_mainline_health_task(t.app());

  CaptureRequest req;
  req.fps = 60;
  req.use_audio_input = true;
  req.audio_device = mic.description();
  req.window_title = "receiver " + std::to_string(::getpid());  // letter case differs
  req.mic_enabled = t.app().state<AudioMixerState>()->mic_enabled;
  req.opaque_alpha = true;
  auto reader = st->subscribe(req);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->mixer);
  CaptureRequest lazy = req;
  lazy.drop_counter = t.app().state<MainlineHealthState>()->rec_drops;
  auto full = st->subscribe(lazy);
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->mixer);

  // The window's own pixels, opaque (alpha 255, as the starting request asked).
  auto first = reader->video.recv_for(10s);
  ASSERT_TRUE(first);
  const CapturedFrame& f = **first;
  ASSERT_EQ(f.width, 320u);
  ASSERT_EQ(f.height, 180u);
  for (int y = 0; y < 180; y += 7) {
    for (int x = 0; x < 320; x += 5) {
      const std::uint8_t* p = f.pixels->data() + (static_cast<std::size_t>(y) * 320 + x) * 4;
      const std::uint32_t want = pattern(x, y);
      ASSERT_EQ(p[0], want & 255);
      ASSERT_EQ(p[1], (want >> 8) & 255);
      ASSERT_EQ(p[2], (want >> 16) & 255);
      ASSERT_EQ(p[3], 255);
    }
  }
  // No audio yet: the clock stands at 0 and pictures carry the offset alone.
  EXPECT_EQ(reader->clock->frames.load(), 0u);
  EXPECT_LE(f.pts_us, 20000);

  // 100 ms of known samples through the pipe source.
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 4800; ++i) {
    samples.push_back(static_cast<std::int16_t>(i * 4));
    samples.push_back(static_cast<std::int16_t>(1000));
  }
  mic.write(samples);
  std::vector<float> heard;
  std::uint64_t next_pts = 0;
  while (heard.size() < 9600) {
    auto c = reader->audio.recv_for(10s);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->frame, next_pts);
    next_pts += (*c)->samples.size() / (*c)->channels;
    heard.insert(heard.end(), (*c)->samples.begin(), (*c)->samples.end());
  }
  // The microphone flag is clear: media audio (none queued) replaces the
  // device's sound, so the outputs hear silence...
  for (float v : heard) ASSERT_EQ(v, 0.0f);
  // ...and with the flag set the device's samples pass unchanged.
  t.app().state<AudioMixerState>()->mic_enabled->store(true);
  mic.write(samples);
  heard.clear();
  while (heard.size() < 9600) {
    auto c = reader->audio.recv_for(10s);
    ASSERT_TRUE(c);
    heard.insert(heard.end(), (*c)->samples.begin(), (*c)->samples.end());
  }
  for (int i = 0; i < 4800; ++i) {
    ASSERT_FLOAT_EQ(heard[2 * i], static_cast<float>(i * 4) / 32768.0f) << i;
    ASSERT_FLOAT_EQ(heard[2 * i + 1], 1000.0f / 32768.0f) << i;
  }

  // 9600 frames at 48000 Hz: later pictures carry 200 ms plus the offset.
  EXPECT_EQ(reader->clock->frames.load(), 9600u);
  ASSERT_TRUE(eventually([&] {
    auto v = reader->video.try_recv();
    return v && (*v)->pts_us == 200000 + static_cast<std::int64_t>(st->video_pts_offset().value_or(0));
  }));

  // The subscriber that never reads fills up and its misses are reported.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : reports) {
      if (r["rec_drops_1s"].get<std::uint64_t>() > 0) return true;
    }
    return false;
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : reports) EXPECT_EQ(r["rtmp_drops_1s"], 0);
  }
  EXPECT_EQ(full->video.size(), 64u);

  health->stop();
  EXPECT_FALSE(st->unsubscribe());
  EXPECT_TRUE(st->unsubscribe());
  EXPECT_TRUE(eventually([] { return live_capture_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return reader->video.closed() && reader->audio.closed(); }));
}

// A subscriber that wants no repeats (the master preview) gets nothing from
// a still window; one that wants them gets a picture every period, and
// while it is there the window is read for both; once it has gone, the still
// window is left alone again.
TEST(SharedCaptureLive, AStillWindowIsReadOnlyWhileASubscriberWantsRepeats) {
  if (!test::have_display()) GTEST_SKIP() << "needs an X server (DISPLAY)";
  const std::string title = "Zemlox-QTV Receiver still " + std::to_string(::getpid());
  test::XTestWindow win(title, 40, 300, 160, 90);
  win.fill(pattern);
  test::TestApp t;
  auto st = t.app().state<SharedCaptureState>();
  st->set_platform(MediaPlatform{std::make_shared<caplet::XcbCaptureEngine>(), nullptr, nullptr, nullptr});
  CaptureRequest quiet;
  quiet.fps = 60;
  quiet.window_title = "receiver still " + std::to_string(::getpid());
  quiet.repeats = false;
  auto preview = st->subscribe(quiet);
  ASSERT_TRUE(preview) << preview.error();
  // True once a stretch longer than the engine's once-a-second re-read
  // passes without a picture (the window's mapping may still bring some).
  auto falls_quiet = [](CaptureReceiver<CapturedFramePtr>& r) {
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < end) {
      if (!r.recv_for(2500ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(preview->video.recv_for(20s)) << "no first picture";
  EXPECT_TRUE(falls_quiet(preview->video)) << "a still window kept being handed out";

  CaptureRequest steady = quiet;
  steady.repeats = true;
  auto rec = st->subscribe(steady);
  ASSERT_TRUE(rec) << rec.error();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rec->video.recv_for(10s)) << "no repeated picture " << i;
  EXPECT_TRUE(preview->video.recv_for(10s)) << "the other subscriber got nothing meanwhile";
  rec->video = {};
  rec->audio = {};
  EXPECT_FALSE(st->unsubscribe());
  EXPECT_TRUE(falls_quiet(preview->video)) << "the still window was still read after the last subscriber wanting repeats left";

  preview->video = {};
  preview->audio = {};
  EXPECT_TRUE(st->unsubscribe());
}

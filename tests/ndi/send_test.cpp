/*
 * Runs the real send loop on its own thread against a fake NDI runtime and checks the calls the
 * fake recorded. A test pushes pictures and audio chunks into the channel, waits until the fake
 * has logged them, then finishes the rig, which raises the stop flag and joins the thread. The
 * blank closing picture and the end of the sender belong to that shutdown, so they are checked
 * after finish().
 */
#include "ndi/send.hpp"

#include "common/clock.hpp"
#include "ndi_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zx {
namespace {

using test::FakeNdiRuntime;

AlphaFramePtr picture(int w, int h, std::uint8_t fill) {
  auto f = std::make_shared<AlphaFrame>();
  // Four bytes per pixel with no row padding, so a 64 x 36 picture is 9216 bytes. The cast comes
  // first so that the product is computed in std::size_t.
  f->pixels = std::make_shared<const PixelBuffer>(static_cast<std::size_t>(w) * h * 4, fill);
  f->width = static_cast<std::uint32_t>(w);
  f->height = static_cast<std::uint32_t>(h);
  return f;
}

// `samples` counts values over all channels, not frames: 960 values in 2 channels are 480 frames.
// It must be at least 1, because the first value is overwritten as a marker that identifies the
// chunk later.
AudioChunkPtr chunk(std::size_t samples, std::uint16_t channels, float first) {
  auto c = std::make_shared<AudioChunk>();
  c->samples.assign(samples, 0.25f);
  c->samples[0] = first;
  c->sample_rate = 48000;
  c->channels = channels;
  return c;
}

// The send thread over a channel the test fills.
struct SendRig {
  FakeNdiRuntime ndi;
  ndi::SendChannel channel{ndi::kSendChannelCapacity};
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] { ndi::run_send(*ndi.rt, channel, stop, default_clock()); });
  }
  void finish() {
    stop = true;
    // The joinable check lets finish() run twice, once from the test and once from the destructor,
    // and also on a rig that was never started.
    if (thread.joinable()) thread.join();
  }
  // A failed ASSERT returns from the test early; joining here keeps the loop from outliving the
  // channel and flag it refers to.
  ~SendRig() { finish(); }
};

TEST(NdiSend, FrameRatesArePassedExactly) {
  // 29.97 is only the rounded form of 30000/1001, so the fractional rates must map to the exact
  // ratio, while whole rates use a denominator of 1000.
  struct Row {
    double fps;
    int n, d;
  } rows[] = {{30, 30000, 1000}, {29.97, 30000, 1001}, {59.94, 60000, 1001}, {25, 25000, 1000}, {23.976, 24000, 1001}};
  for (const auto& r : rows) {
    const auto got = ndi::exact_frame_rate(r.fps);
    EXPECT_EQ(got.n, r.n) << r.fps;
    EXPECT_EQ(got.d, r.d) << r.fps;
  }
}

TEST(NdiSend, DescriptorsOfPicturesAudioAndTheFinalBlankPicture) {
  SendRig rig;
  ASSERT_TRUE(rig.ndi.ok());
  rig.start();
  ASSERT_EQ(rig.channel.try_send(chunk(960, 2, 0.5f)), SendResult::Ok);
  ASSERT_EQ(rig.channel.try_send(picture(64, 36, 7)), SendResult::Ok);
  ASSERT_TRUE(rig.ndi.wait([&] { return rig.ndi.fake->video.size() == 1 && rig.ndi.fake->audio.size() == 1; }));
  rig.finish();

  auto& f = *rig.ndi.fake;
  ASSERT_EQ(f.sender_names, std::vector<std::string>{"Zemlox-QTV"});
  const auto& a = f.audio[0].record;
  EXPECT_EQ(a.sample_rate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, 480);  // whole frames
  EXPECT_EQ(a.timecode, 0);
  EXPECT_EQ(f.audio[0].first, 0.5f);

  ASSERT_EQ(f.video.size(), 2u);
  // Both calls are held to the same descriptor: the closing blank picture repeats the size, stride
  // (64 * 4 = 256) and rate of the last real one.
  for (const auto& call : f.video) {
    const auto& v = call.record;
    EXPECT_EQ(v.xres, 64);
    EXPECT_EQ(v.yres, 36);
    EXPECT_EQ(v.fourcc, ndi::ndi_fourcc('B', 'G', 'R', 'A'));
    EXPECT_EQ(v.frame_rate_n, 30000);
    EXPECT_EQ(v.frame_rate_d, 1000);
    EXPECT_FLOAT_EQ(v.picture_aspect_ratio, 64.0f / 36.0f);  // the picture's own shape, not 16:9
    EXPECT_EQ(v.frame_format, 1);
    EXPECT_EQ(v.line_stride_bytes, 256);
    EXPECT_EQ(v.timecode, 0);
    EXPECT_EQ(v.timestamp, 0);
    EXPECT_EQ(v.metadata, nullptr);
  }
  EXPECT_TRUE(f.video[0].async);
  EXPECT_EQ(f.video[0].first, 7);
  // Stop after a picture: one synchronous black, transparent picture of the
  // last size, then the sender goes.
  EXPECT_FALSE(f.video[1].async);
  EXPECT_TRUE(f.video[1].all_zero);
  EXPECT_EQ(f.calls.back(), "send_destroy");
  EXPECT_EQ(f.live_senders, 0);
}

TEST(NdiSend, StopBeforeAnyPictureSendsNoBlankPicture) {
  SendRig rig;
  ASSERT_TRUE(rig.ndi.ok());
  rig.start();
  ASSERT_EQ(rig.channel.try_send(chunk(960, 2, 0.1f)), SendResult::Ok);
  // The logged chunk proves the loop was running before the stop; with no picture sent, there is
  // no size for a blank one.
  ASSERT_TRUE(rig.ndi.wait([&] { return rig.ndi.fake->audio.size() == 1; }));
  rig.finish();
  EXPECT_TRUE(rig.ndi.fake->video.empty());
  EXPECT_EQ(rig.ndi.fake->count("send_destroy"), 1);
}

TEST(NdiSend, NewestPictureWinsWhileTheSenderIsHeldAndEveryAudioItemGoesOut) {
  SendRig rig;
  ASSERT_TRUE(rig.ndi.ok());
  {
    std::lock_guard<std::mutex> lock(rig.ndi.fake->mu);
    // Set before the thread starts, so that the very first video call blocks.
    rig.ndi.fake->hold_video = true;
  }
  rig.start();
  ASSERT_EQ(rig.channel.try_send(picture(8, 8, 1)), SendResult::Ok);
  // The first picture is now inside the blocked call, so everything pushed next has to queue
  // behind it.
  ASSERT_TRUE(rig.ndi.wait([&] { return rig.ndi.fake->held_waiting == 1; }));
  // Meanwhile one audio chunk and ten pictures queue up.
  ASSERT_EQ(rig.channel.try_send(chunk(4, 2, 0.75f)), SendResult::Ok);
  // Fill values run from 10 to 19. Each push must be accepted although nothing drains the channel,
  // and only 19 may reach the runtime.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.channel.try_send(picture(8, 8, static_cast<std::uint8_t>(10 + i))), SendResult::Ok);
  {
    std::lock_guard<std::mutex> lock(rig.ndi.fake->mu);
    rig.ndi.fake->hold_video = false;
  }
  rig.ndi.fake->cv.notify_all();
  ASSERT_TRUE(rig.ndi.wait([&] { return rig.ndi.fake->video.size() == 2 && rig.ndi.fake->audio.size() == 1; }));
  rig.finish();
  auto& f = *rig.ndi.fake;
  ASSERT_EQ(f.video.size(), 3u);  // first, newest, blank
  EXPECT_EQ(f.video[0].first, 1);
  EXPECT_EQ(f.video[1].first, 19);
  EXPECT_EQ(f.audio.size(), 1u);
  EXPECT_EQ(f.audio[0].first, 0.75f);
}

// The runtime reads an asynchronously sent picture until the next video
// call: the sender must keep it alive (the fake re-reads it then; under
// AddressSanitizer a freed picture fails here).
TEST(NdiSend, AsyncPictureStaysIntactUntilTheNextVideoCall) {
  SendRig rig;
  ASSERT_TRUE(rig.ndi.ok());
  rig.start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(rig.channel.try_send(picture(32, 16, static_cast<std::uint8_t>(i + 1))), SendResult::Ok);
    // The test lets go of its own reference at once.
    ASSERT_TRUE(rig.ndi.wait([&] { return rig.ndi.fake->video.size() == static_cast<std::size_t>(i + 1); }));
  }
  rig.finish();
  EXPECT_EQ(rig.ndi.fake->async_violations, 0);
  EXPECT_EQ(rig.ndi.fake->video.size(), 6u);
}

TEST(NdiSend, CreateFailureIsRetriedUntilStopped) {
  SendRig rig;
  ASSERT_TRUE(rig.ndi.ok());
  rig.ndi.fake->failing_send_creates = 1000;
  ManualClock clock;
  // Started by hand because start() would pass the default clock.
  rig.thread = std::thread([&] { ndi::run_send(*rig.ndi.rt, rig.channel, rig.stop, clock); });
  ASSERT_TRUE(rig.ndi.wait([&] { return std::count(rig.ndi.fake->calls.begin(), rig.ndi.fake->calls.end(), "send_create") >= 3; }));
  rig.finish();
  EXPECT_EQ(rig.ndi.fake->live_senders, 0);
  EXPECT_EQ(rig.ndi.fake->count("send_destroy"), 0);
}

}  // namespace
}  // namespace zx

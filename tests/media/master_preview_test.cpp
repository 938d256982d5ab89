// The master preview: pictures of any size become 960 x 540 JPEGs, at most
// one per 66 ms, over the real shared capture fed by a stand-in engine; a
// second start does nothing; a stop or a capture that ends gives back the
// subscription and the background activity.
#include "media/master_preview.hpp"

#include "core/process_shim.hpp"
#include "media/capture.hpp"
#include "media/fakes.hpp"
#include "media/states.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

using namespace zx;
using zx::test::eventually;
using zx::test::FakeEngine;

namespace {

std::optional<std::pair<int, int>> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs);
  if (rc == 0) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    rc = tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return std::make_pair(w, h);
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  return px;
}

}  // namespace

TEST(PreviewEncoders, EveryPictureBecomesA960x540Jpeg) {
  struct Case {
    std::uint32_t w, h;
    bool whole;  // all w * h * 4 bytes given
    bool want;
  };
  const Case cases[] = {
      {1920, 1080, true, true}, {2, 1, true, true}, {1280, 720, true, true},  // the scaler follows the size
      {1920, 1080, true, true}, {641, 479, true, true},                        // odd sizes
      {0, 0, true, false},       {1920, 0, true, false}, {64, 64, false, false},
  };
  PreviewJpegEncoder enc;
  for (const auto& c : cases) {
    auto px = picture(c.w, c.h);
    const std::size_t bytes = c.whole ? px.size() : px.size() - 1;
    for (int which = 0; which < 2; ++which) {
      auto jpeg = which == 0 ? enc.encode(px.data(), bytes, c.w, c.h) : encode_bgra_to_jpeg(px.data(), bytes, c.w, c.h);
      ASSERT_EQ(jpeg.has_value(), c.want) << c.w << "x" << c.h << " encoder " << which;
      if (!jpeg) continue;
      auto size = jpeg_size(*jpeg);
      ASSERT_TRUE(size) << c.w << "x" << c.h << " encoder " << which << " does not decode";
      EXPECT_EQ(*size, std::make_pair(960, 540));
    }
  }
}

TEST(PreviewThrottle, OnePicturePer66MsOnAFakeClock) {
  ManualClock clock;
  PreviewThrottle t(clock.now());
  std::vector<int> admitted;
  // A capture at 30 pictures per second: about every second one passes.
  for (int i = 0; i < 12; ++i) {
    if (t.admit(clock.now())) admitted.push_back(i);
    clock.advance(std::chrono::microseconds(33333));
  }
  EXPECT_EQ(admitted, (std::vector<int>{0, 2, 4, 6, 8, 10}));
  // Exactly 66 ms after the last one passes; a hair less does not.
  ManualClock c2;
  PreviewThrottle t2(c2.now());
  EXPECT_TRUE(t2.admit(c2.now()));
  c2.advance(std::chrono::microseconds(65999));
  EXPECT_FALSE(t2.admit(c2.now()));
  c2.advance(std::chrono::microseconds(1));
  EXPECT_TRUE(t2.admit(c2.now()));
}

TEST(PreviewRepeat, AnUnchangedPictureGoesOutOncePerSecondAChangedOneAtOnce) {
  ManualClock clock;
  PreviewRepeat r;
  struct Step {
    int after_ms;
    bool same;
    bool sent;
  };
  const Step steps[] = {
      {0, true, true},      // the first picture always goes out, even "same" as nothing
      {66, true, false},    // unchanged: held back
      {66, false, true},    // changed: at once
      {66, true, false},    //
      {933, true, false},   // 999 ms after the last sent
      {1, true, true},      // 1 s: repeated for the viewers' silence limit
      {66, false, true},    //
      {1500, false, true},  //
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(std::chrono::milliseconds(s.after_ms));
    EXPECT_EQ(r.admit(s.same, clock.now()), s.sent) << "step " << i;
    ++i;
  }
}

TEST(PreviewRepeat, SamePictureComparesSizeAndEveryByte) {
  auto pic = [](std::size_t n, std::uint8_t fill) { return std::make_shared<const PixelBuffer>(n, fill); };
  auto a = pic(16, 7);
  EXPECT_TRUE(same_picture(a, 2, 2, a, 2, 2));
  EXPECT_TRUE(same_picture(a, 2, 2, pic(16, 7), 2, 2));
  EXPECT_FALSE(same_picture(a, 2, 2, pic(16, 8), 2, 2));
  EXPECT_FALSE(same_picture(a, 2, 2, a, 4, 1));  // same bytes, other shape
  EXPECT_FALSE(same_picture(a, 2, 2, nullptr, 2, 2));
  auto last_byte = std::make_shared<PixelBuffer>(16, 7);
  last_byte->data()[15] = 0;
  EXPECT_FALSE(same_picture(a, 2, 2, last_byte, 2, 2));
}

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    // The receiver window of this process: only our own windows are filmed.
    CaptureSource receiver{CaptureSource::Kind::Window, 5, "Zemlox-QTV Receiver", 5};
    receiver.pid = ::getpid();
    engine->targets = {receiver};
    t.app().state<SharedCaptureState>()->set_platform(MediaPlatform{engine, nullptr, nullptr, nullptr});
  }
  zx::test::TestApp t;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST_F(PreviewTest, PublishesJpegsOfTheReceiverAndASecondStartIsANoOp) {
  auto capture = t.app().state<SharedCaptureState>();
  auto st = t.app().state<MasterPreviewState>();
  const int base = background_activity_count();
  auto rx = st->frames->subscribe(LagPolicy::NewestOnly);

  auto r = t.call("start_master_preview");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(st->is_running());
  EXPECT_EQ(capture->subscriber_count(), 1u);
  EXPECT_EQ(background_activity_count(), base + 1);
  ASSERT_TRUE(eventually([&] { return engine->build_count() > 0; }));
  {
    std::lock_guard<std::mutex> lock(engine->mu);
    ASSERT_TRUE(engine->last_options);
    EXPECT_FALSE(engine->last_options->crop);  // no displays known: the window, uncropped
    ASSERT_TRUE(engine->last_options->source);
    EXPECT_EQ(engine->last_options->source->title, "Zemlox-QTV Receiver");
  }

  EXPECT_TRUE(t.call("start_master_preview").ok);
  EXPECT_EQ(capture->subscriber_count(), 1u);
  EXPECT_EQ(background_activity_count(), base + 1);

  for (int i = 0; i < 3; ++i) {
    engine->grant(1);
    auto got = rx->recv_for(std::chrono::seconds(10));
    ASSERT_EQ(got.status, RecvStatus::Item) << i;
    auto size = jpeg_size(**got.item);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(960, 540));
    std::this_thread::sleep_for(kPreviewInterval);  // past the throttle
  }

  EXPECT_TRUE(t.call("stop_master_preview").ok);
  EXPECT_FALSE(st->is_running());
  EXPECT_EQ(capture->subscriber_count(), 0u);
  EXPECT_FALSE(capture->running());
  EXPECT_EQ(background_activity_count(), base);
  // Stopping again changes nothing.
  EXPECT_TRUE(t.call("stop_master_preview").ok);
  EXPECT_EQ(background_activity_count(), base);
}

// Pictures nobody looks at are not encoded; a viewer that comes gets the
// next picture at once.
TEST_F(PreviewTest, EncodesNothingWhileNoViewerReads) {
  auto st = t.app().state<MasterPreviewState>();
  ASSERT_TRUE(t.call("start_master_preview").ok);
  ASSERT_TRUE(eventually([&] { return engine->build_count() > 0; }));
  for (int i = 0; i < 3; ++i) {
    engine->grant(1);
    std::this_thread::sleep_for(kPreviewInterval * 2);
  }
  EXPECT_EQ(st->frames->sent_count(), 0u);

  auto rx = st->frames->subscribe(LagPolicy::NewestOnly);
  engine->grant(1);
  auto got = rx->recv_for(std::chrono::seconds(10));
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_TRUE(jpeg_size(**got.item));
  rx.reset();
  EXPECT_TRUE(t.call("stop_master_preview").ok);
}

TEST_F(PreviewTest, ConcurrentStartsSubscribeOnce) {
  auto capture = t.app().state<SharedCaptureState>();
  const int base = background_activity_count();
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { (void)master_preview::start(t.app()); });
  for (auto& s : starters) s.join();
  EXPECT_EQ(capture->subscriber_count(), 1u);
  EXPECT_EQ(background_activity_count(), base + 1);
  master_preview::stop(t.app());
  EXPECT_EQ(capture->subscriber_count(), 0u);
  EXPECT_EQ(background_activity_count(), base);
}

TEST_F(PreviewTest, APreviewWhoseCaptureEndedClearsItsRecordSoTheNextStartStarts) {
  auto capture = t.app().state<SharedCaptureState>();
  auto st = t.app().state<MasterPreviewState>();
  const int base = background_activity_count();
  ASSERT_TRUE(t.call("start_master_preview").ok);
  // The shared capture ends under the preview: its engine delivers no more.
  ASSERT_TRUE(eventually([&] { return engine->capturers() == 1; }));
  engine->finish();
  ASSERT_TRUE(eventually([&] { return !st->is_running(); }));
  // The record goes first; the subscription and the activity right after it.
  EXPECT_TRUE(eventually([&] { return background_activity_count() == base; }));

  {
    std::lock_guard<std::mutex> lock(engine->mu);
    engine->end_stream = false;
  }
  ASSERT_TRUE(t.call("start_master_preview").ok);
  EXPECT_TRUE(st->is_running());
  EXPECT_TRUE(capture->running());
  EXPECT_TRUE(t.call("stop_master_preview").ok);
  EXPECT_EQ(background_activity_count(), base);
}

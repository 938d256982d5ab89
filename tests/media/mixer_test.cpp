/*
 * Each test pushes interleaved float samples into a mixer, has `mix_into` rewrite a caller's
 * buffer in place, then checks that buffer and the samples still queued. The shared flag decides
 * whether the input is overwritten by the queue or kept, and the queue drains either way. The
 * later tests overfill the queue to show that the oldest samples are the ones dropped.
 */
#include "media/mixer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

using namespace zx;

namespace {

// The mixer shares this flag with the test, so a test that keeps the pointer can change the mode
// after construction.
std::shared_ptr<std::atomic<bool>> flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

}  // namespace

TEST(MediaAudioMixer, ReplacesInputWithMediaAndClamps) {
  struct Case {
    const char* what;
    std::uint16_t mixer_channels;
    std::vector<float> queued;
    std::uint16_t out_channels;
    std::vector<float> input;
    std::vector<float> expected;
    // Counted in samples, not frames, like `buffer_fill()`.
    std::size_t left;
  };
  // In the partial-frame case, three stereo samples hold one whole frame, so two of the four
  // queued samples are used and two remain.
  const std::vector<Case> cases = {
      {"empty queue gives silence", 2, {}, 2, {0.5f, -0.5f, 0.3f, 0.2f}, {0, 0, 0, 0}, 0},
      {"stereo to stereo", 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.9f, 0.9f}, 2, {0.7f, 0.7f, 0.7f, 0.7f}, {0.1f, 0.2f, 0.3f, 0.4f}, 2},
      {"sums clamp to one", 2, {1.5f, -1.5f}, 2, {0, 0}, {1.0f, -1.0f}, 0},
      {"stereo to mono is the mean", 2, {0.2f, 0.4f, -0.6f, 0.2f}, 1, {0.9f, 0.9f}, {0.3f, -0.2f}, 0},
      {"stereo to four channels repeats", 2, {0.1f, 0.2f}, 4, {0, 0, 0, 0}, {0.1f, 0.2f, 0.1f, 0.2f}, 0},
      {"queue runs dry mid-buffer", 2, {0.5f, 0.5f}, 2, {1, 1, 1, 1}, {0.5f, 0.5f, 0, 0}, 0},
      {"trailing partial frame stays silent", 2, {0.5f, 0.5f, 0.5f, 0.5f}, 2, {1, 1, 1}, {0.5f, 0.5f, 0}, 2},
      // An uploaded sample that is no number is silence, never NaN downstream.
      {"NaN and infinities upload as silence", 2,
       {std::numeric_limits<float>::quiet_NaN(), 0.25f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()},
       2, {0, 0, 0, 0}, {0, 0.25f, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    MediaAudioMixer m(48000, c.mixer_channels, flag(false));
    m.push(c.queued);
    std::vector<float> buf = c.input;
    m.mix_into(buf, c.out_channels);
    // Stops here on a mismatch, because the loop below indexes `expected` by the size of `buf`.
    ASSERT_EQ(buf.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < buf.size(); ++i) EXPECT_FLOAT_EQ(buf[i], c.expected[i]) << c.what << " @" << i;
    EXPECT_EQ(m.buffer_fill(), c.left) << c.what;
  }
}

TEST(MediaAudioMixer, MicrophoneFlagKeepsInputAndDiscardsAtTheSamePace) {
  auto mic = flag(true);
  MediaAudioMixer m(48000, 2, mic);
  m.push(std::vector<float>(2000, 0.25f));
  std::vector<float> mono(480, 0.5f);  // 480 frames of a mono device
  m.mix_into(mono, 1);
  for (float v : mono) ASSERT_FLOAT_EQ(v, 0.5f);
  // Consumption follows the queue's channel count, not the device's: 480 mono frames use up 480
  // stereo frames, which is 960 samples.
  EXPECT_EQ(m.buffer_fill(), 2000u - 960u);

  // Clearing the flag takes effect at the next buffer.
  mic->store(false);
  std::vector<float> stereo(4, 0.9f);
  m.mix_into(stereo, 2);
  EXPECT_FLOAT_EQ(stereo[0], 0.25f);
  EXPECT_EQ(m.buffer_fill(), 2000u - 960u - 4u);
}

TEST(MediaAudioMixer, KeepsAtMostTwoSecondsOfTheNewestAudio) {
  MediaAudioMixer m(48000, 2, flag(false));
  // 48000 frames x 2 channels x 2 seconds.
  EXPECT_EQ(m.max_samples(), 192000u);
  // 200 packets of 1024 samples, numbered, with nothing consumed.
  std::uint32_t n = 0;
  for (int p = 0; p < 200; ++p) {
    std::vector<float> pkt(1024);
    // Dividing keeps the values below 0.205, so clamping to one cannot hide which sample came out.
    for (auto& v : pkt) v = static_cast<float>(n++) / 1e6f;
    m.push(pkt);
  }
  EXPECT_EQ(m.buffer_fill(), 192000u);
  // The oldest sample left is number 204800 - 192000.
  std::vector<float> out(2, 0);
  m.mix_into(out, 2);
  EXPECT_FLOAT_EQ(out[0], 12800.0f / 1e6f);
  EXPECT_FLOAT_EQ(out[1], 12801.0f / 1e6f);
  m.flush();
  EXPECT_EQ(m.buffer_fill(), 0u);

  // One push above the limit keeps its newest samples.
  MediaAudioMixer big(10, 1, flag(false));  // limit 20 samples
  std::vector<float> many(30);
  std::iota(many.begin(), many.end(), 0.0f);
  // Scaled to 0 to 0.29, inside the clamp range.
  for (auto& v : many) v /= 100.0f;
  big.push(many);
  EXPECT_EQ(big.buffer_fill(), 20u);
  std::vector<float> first(1, 0);
  big.mix_into(first, 1);
  // 30 pushed against a limit of 20 drops samples 0 to 9, so number 10 comes first.
  EXPECT_FLOAT_EQ(first[0], 0.10f);
}

TEST(MediaAudioMixer, TrimsTheOldestWhenPacketsOverflow) {
  MediaAudioMixer m(4, 1, flag(false));  // limit 8 samples
  m.push(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  m.push(std::vector<float>{0.7f, 0.8f, 0.9f, 1.0f});
  // 6 + 4 samples exceed the limit by two, so 0.1 and 0.2 are gone.
  EXPECT_EQ(m.buffer_fill(), 8u);
  std::vector<float> out(8, 0);
  m.mix_into(out, 1);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[7], 1.0f);
}

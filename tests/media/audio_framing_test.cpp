// Audio framing: chunks of the capture into 1024-frame encoder frames.
#include "media/audio_framing.hpp"
#include "fake_sink.hpp"
#include "support/media_util.hpp"

#include <gtest/gtest.h>

namespace zx::media {
namespace {

struct Framer {
  AudioFraming st;
  test::RecordingSink sink;
  std::optional<AudioPushError> push(std::uint64_t pos, std::size_t frames, std::uint16_t ch = 2) {
    return process_one_audio_frame(*zx::test::synthetic_audio(pos, frames, ch), st, sink, 48000, 2, 1024, 2048);
  }
};

TEST(AudioFraming, FirstChunkWaitsAndContinuousChunksFormFramesEvery1024) {
  Framer f;
  EXPECT_FALSE(f.push(1000, 480));
  EXPECT_TRUE(f.sink.audio.empty());
  EXPECT_EQ(f.st.fifo.size(), 960u);
  EXPECT_EQ(f.st.next_pts, 0);
  EXPECT_EQ(f.st.base_frame, 1000u);
  EXPECT_FALSE(f.push(1480, 480));
  EXPECT_TRUE(f.sink.audio.empty());
  EXPECT_FALSE(f.push(1960, 480));  // third chunk: 1440 frames queued
  ASSERT_EQ(f.sink.audio_pos(), (std::vector<std::int64_t>{0}));
  for (int i = 3; i < 10; ++i) EXPECT_FALSE(f.push(1000 + 480ull * i, 480));
  EXPECT_EQ(f.sink.audio_pos(), (std::vector<std::int64_t>{0, 1024, 2048, 3072}));
  // The samples are the chunk's, in order.
  EXPECT_EQ(f.sink.audio[0].samples[0], zx::test::synthetic_audio(1000, 1)->samples[0]);
}

TEST(AudioFraming, GapIsFilledWithSilenceAndOverlapIsAppendedUnchanged) {
  Framer f;
  EXPECT_FALSE(f.push(0, 1024));  // encoded at 0
  // 4800 frames (0.1 s) missing before this chunk.
  EXPECT_FALSE(f.push(1024 + 4800, 1024));
  EXPECT_EQ(f.sink.audio_pos(), (std::vector<std::int64_t>{0, 1024, 2048, 3072, 4096, 5120}));
  EXPECT_EQ(f.sink.audio[1].samples[0], 0.0f);  // silence
  EXPECT_EQ(f.st.next_pts.value() + static_cast<std::int64_t>(f.st.fifo.size() / 2), 1024 + 4800 + 1024);
  // A repeated position (gap <= 0) is appended as it is.
  const auto before = f.st.next_pts.value() + static_cast<std::int64_t>(f.st.fifo.size() / 2);
  EXPECT_FALSE(f.push(1024, 512));
  EXPECT_EQ(f.st.next_pts.value() + static_cast<std::int64_t>(f.st.fifo.size() / 2), before + 512);
}

TEST(AudioFraming, GapOverTenSecondsEncodesTenSecondsThenJumps) {
  Framer f;
  EXPECT_FALSE(f.push(0, 1024));
  const std::uint64_t chunk_pos = 1024 + 15 * 48000;
  EXPECT_FALSE(f.push(chunk_pos, 480));
  // 1 frame before, 468 from the 10 s of silence (480,000 frames, 768 left
  // over), then the timeline jumps so the chunk starts at its expected
  // position: the 768 silent frames and the chunk form one more frame.
  ASSERT_EQ(f.sink.audio.size(), 1u + 468u + 1u);
  EXPECT_EQ(f.sink.audio[468].pos, 1024 + 467 * 1024);
  EXPECT_EQ(f.sink.audio.back().pos, static_cast<std::int64_t>(chunk_pos) - 768);
  EXPECT_EQ(f.sink.audio.back().samples[767 * 2], 0.0f);
  EXPECT_NE(f.sink.audio.back().samples[769 * 2], 0.0f);
  EXPECT_EQ(f.st.fifo.size(), (768u + 480u - 1024u) * 2);
}

TEST(AudioFraming, BacklogOverTwoSecondsIsCutToTheNewestSecond) {
  Framer f;
  EXPECT_FALSE(f.push(0, 100));
  f.st.fifo.assign(static_cast<std::size_t>(2.5 * 48000) * 2, 0.5f);
  f.st.next_pts = 1000;
  // Overlapping position: no gap handling, just the cut.
  EXPECT_FALSE(f.push(0, 1));
  EXPECT_EQ(f.sink.audio.front().pos, 1000 + 72000);
}

TEST(AudioFraming, MonoIsSpreadAndMoreChannelsAreNarrowed) {
  Framer f;
  auto mono = zx::test::synthetic_audio(0, 1024, 1);
  EXPECT_FALSE(process_one_audio_frame(*mono, f.st, f.sink, 48000, 2, 1024, 2048));
  ASSERT_EQ(f.sink.audio.size(), 1u);
  EXPECT_EQ(f.sink.audio[0].samples[10], mono->samples[5]);
  EXPECT_EQ(f.sink.audio[0].samples[11], mono->samples[5]);

  Framer g;
  auto quad = zx::test::synthetic_audio(0, 1024, 4);
  auto q = std::make_shared<AudioChunk>(*quad);
  for (std::size_t i = 0; i < q->samples.size(); ++i) q->samples[i] = static_cast<float>(i % 4);
  EXPECT_FALSE(process_one_audio_frame(*q, g.st, g.sink, 48000, 2, 1024, 2048));
  ASSERT_EQ(g.sink.audio.size(), 1u);
  EXPECT_EQ(g.sink.audio[0].samples[2], 0.0f);
  EXPECT_EQ(g.sink.audio[0].samples[3], 1.0f);
}

TEST(AudioFraming, FailedPushReturnsTheErrorAndStillCountsTheChunk) {
  Framer f;
  f.sink.fail_audio = true;
  auto err = f.push(0, 2048);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->position, 0);
  EXPECT_EQ(f.st.audio_rx_count, 1u);
  EXPECT_EQ(f.st.next_pts, 0);
}

}  // namespace
}  // namespace zx::media

// The encoder worker on a manual clock with a recording encoder stand-in:
// framing, silence fill, mic-stall, drift correction, padding at stop.
#include "media/encoder_worker.hpp"
#include "fake_sink.hpp"
#include "support/media_util.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zx::media {
namespace {

using namespace std::chrono;

class WorkerHarness {
 public:
  explicit WorkerHarness(bool fail_init = false) {
    rx = make_worker_channel();
    auto [init_tx, init_rx] = make_oneshot<InitResult>();
    auto [done_tx, done_rx] = make_oneshot<bool>();
    init = init_rx;
    done = done_rx;
    WorkerParams p;
    p.rx = rx;
    p.config.fps = 30;
    p.config.sample_rate = 48000;
    p.config.channels = 2;
    p.config.width = 16;
    p.config.height = 16;
    p.factory = [this, fail_init](const EncoderConfig&) -> Expected<std::unique_ptr<EncoderSink>> {
      if (fail_init) return Unexpected{"no codec"};
      owned = std::make_shared<test::RecordingSink>();
      sink = owned.get();
      return std::unique_ptr<EncoderSink>(std::make_unique<test::SinkProxy>(owned));
    };
    p.emit = [this](const std::string& e, const nlohmann::ordered_json& j) {
      std::lock_guard<std::mutex> lock(ev_mu);
      events.push_back(e + ":" + j.dump());
    };
    p.init = std::move(init_tx);
    p.done = std::move(done_tx);
    p.stopping = stopping;
    p.clock = clock;
    thread = std::thread(encoder_worker_main, std::move(p));
    auto r = init->wait();
    init_result = r.value ? *r.value : InitResult("closed");
  }
  ~WorkerHarness() {
    rx->try_send(EncoderCommand::stop());
    thread.join();
  }
  void audio(std::uint64_t pos, std::size_t frames) {
    rx->try_send(EncoderCommand::make_audio(zx::test::synthetic_audio(pos, frames)));
  }
  void frame() { rx->try_send(EncoderCommand::make_video(zx::test::synthetic_frame(16, 16, 0))); }
  void tick() { rx->try_send(EncoderCommand::tick()); }
  // Waits until every message sent so far is handled; returns the bytes.
  std::optional<std::uint64_t> sync() {
    auto reply = std::make_shared<OneShotState<std::uint64_t>>();
    if (rx->try_send(EncoderCommand::take_bytes(reply)) != SendResult::Ok) return std::nullopt;
    return reply->wait().value;
  }
  std::vector<std::string> evs() {
    std::lock_guard<std::mutex> lock(ev_mu);
    return events;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  ChannelPtr<EncoderCommand> rx;
  std::shared_ptr<OneShotState<InitResult>> init;
  std::shared_ptr<OneShotState<bool>> done;
  InitResult init_result;
  std::shared_ptr<test::RecordingSink> owned;
  test::RecordingSink* sink = nullptr;
  std::mutex ev_mu;
  std::vector<std::string> events;
  std::thread thread;
};

TEST(EncoderWorker, WithoutAudioPushesFourPicturesThenWaitsAndStopAddsNone) {
  WorkerHarness w;
  ASSERT_FALSE(w.init_result);
  w.frame();
  for (int i = 0; i < 10; ++i) w.tick();
  w.sync();
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{33333, 66666, 100000, 133333}));
  w.rx->try_send(EncoderCommand::stop());
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Value);
  EXPECT_EQ(w.sink->video_ts().size(), 4u);
  EXPECT_TRUE(w.sink->finalized);
}

TEST(EncoderWorker, AudioWithoutPicturesPushesNoVideo) {
  WorkerHarness w;
  w.audio(0, 4096);
  for (int i = 0; i < 5; ++i) w.tick();
  w.sync();
  EXPECT_TRUE(w.sink->video_ts().empty());
  EXPECT_EQ(w.sink->audio_pos(), (std::vector<std::int64_t>{0, 1024, 2048, 3072}));
}

TEST(EncoderWorker, RepeatsTheLastPictureWithTheNextTimeStamp) {
  WorkerHarness w;
  w.audio(0, 8192);  // 170 ms of audio: video may run ahead of nothing
  w.frame();
  w.tick();
  w.tick();
  w.tick();
  w.sync();
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{33333, 66666, 100000}));
}

TEST(EncoderWorker, SilenceFillStartsAbove1024MissingFrames) {
  WorkerHarness w;
  w.audio(0, 1024);  // encoded at 0; audio time starts now
  w.sync();
  // 2048 frames of wall time: deficit exactly 1024, nothing added.
  w.clock->advance(nanoseconds(42666667));
  w.tick();
  w.sync();
  EXPECT_EQ(w.sink->audio_pos(), (std::vector<std::int64_t>{0}));
  // One more frame of time: 1025 missing, silence is encoded.
  w.clock->advance(nanoseconds(20834));
  w.tick();
  w.sync();
  ASSERT_EQ(w.sink->audio_pos(), (std::vector<std::int64_t>{0, 1024}));
  EXPECT_EQ(w.sink->audio[1].samples[0], 0.0f);
}

TEST(EncoderWorker, MicStallIsReportedOnceAfterMoreThanFourSecondsAndClearedByAudio) {
  WorkerHarness w;
  w.audio(0, 1024);
  w.sync();
  w.clock->advance(seconds(4));
  w.tick();
  w.sync();
  EXPECT_TRUE(w.evs().empty());  // exactly 4 s does not count
  w.clock->advance(milliseconds(500));
  w.tick();
  w.tick();
  w.sync();
  EXPECT_EQ(w.evs(), (std::vector<std::string>{R"(mic-stall:{"kind":"rec","stalled":true})"}));
  // Silence kept audio time with the wall clock (4.5 s, within one frame).
  const auto pos = w.sink->audio_pos();
  EXPECT_NEAR(static_cast<double>(pos.back() + 1024), 4.5 * 48000, 1024);
  w.audio(48000ull * 5, 480);
  w.sync();
  EXPECT_EQ(w.evs().size(), 2u);
  EXPECT_EQ(w.evs().back(), R"(mic-stall:{"kind":"rec","stalled":false})");
}

// Audio that keeps a steady lead over video: 8112 frames ahead, then 1600
// frames (one picture's worth) before every tick.
void run_trailing(WorkerHarness& w, std::uint64_t lead, int ticks) {
  w.audio(0, lead);
  w.frame();
  std::uint64_t pos = lead;
  for (int i = 0; i < ticks; ++i) {
    if (i > 0) {
      w.audio(pos, 1600);
      pos += 1600;
    }
    w.tick();
  }
  w.sync();
}

TEST(EncoderWorker, VideoTrailingByAbout120msJumpsOnlyOnThe60thTick) {
  WorkerHarness w;
  run_trailing(w, 8112, 59);
  auto ts = w.sink->video_ts();
  ASSERT_EQ(ts.size(), 59u);  // one push per tick, no catch-up
  for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], static_cast<std::int64_t>(i + 1) * 1000000 / 30);
  // The 60th trailing tick jumps to the audio position.
  w.audio(8112 + 58 * 1600, 1600);
  w.tick();
  w.sync();
  ts = w.sink->video_ts();
  ASSERT_EQ(ts.size(), 60u);
  const std::int64_t audio_frames = ((8112 + 59 * 1600) / 1024) * 1024;
  const std::int64_t audio_us = audio_frames * 1000000 / 48000;
  EXPECT_EQ(ts.back(), (audio_us * 30 / 1000000 + 1) * 1000000 / 30);
  EXPECT_GT(ts.back() - ts[58], 100000);
}

TEST(EncoderWorker, VideoTrailingBy200msPushesEachPictureTwice) {
  WorkerHarness w;
  run_trailing(w, 11712, 1);
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{33333, 66666}));
}

TEST(EncoderWorker, VideoLeadingWaitsForAudio) {
  WorkerHarness w;
  w.audio(0, 480);  // audio started, nothing encoded yet
  w.frame();
  for (int i = 0; i < 10; ++i) w.tick();
  w.sync();
  EXPECT_EQ(w.sink->video_ts().size(), 4u);
  w.audio(480, 48000 / 2);  // half a second arrives: video now trails by
  w.tick();                 // more than 150 ms and catches up with a double push
  w.sync();
  EXPECT_EQ(w.sink->video_ts().size(), 6u);
}

TEST(EncoderWorker, StopPadsVideoUpToTheEndOfTheAudio) {
  WorkerHarness w;
  w.audio(0, 6144);  // 128 ms encoded
  w.frame();
  w.tick();
  w.sync();
  ASSERT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{33333}));
  w.rx->try_send(EncoderCommand::stop());
  w.done->wait();
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{33333, 66666, 100000}));
}

TEST(EncoderWorker, StoppingDropsQueuedMediaAndAnswersNoByteRequests) {
  WorkerHarness w;
  w.audio(0, 2048);
  w.sync();
  w.stopping->store(true);
  w.audio(2048, 48000);
  w.frame();
  w.tick();
  EXPECT_FALSE(w.sync().has_value());  // dropped unanswered
  w.rx->try_send(EncoderCommand::stop());
  w.done->wait();
  EXPECT_EQ(w.sink->audio_pos(), (std::vector<std::int64_t>{0, 1024}));
  EXPECT_TRUE(w.sink->video_ts().empty());
}

TEST(EncoderWorker, TakeBytesReturnsTheLastSecondThenZero) {
  WorkerHarness w;
  w.sink->bytes = 12345;
  EXPECT_EQ(w.sync(), 12345u);
  EXPECT_EQ(w.sync(), 0u);
}

TEST(EncoderWorker, FailedPushFinishesTheFileAndClosesTheChannel) {
  WorkerHarness w;
  w.sink->fail_video_at = 1;
  w.audio(0, 8192);
  w.frame();
  w.tick();
  w.tick();
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Value);
  EXPECT_TRUE(w.sink->finalized);
  // The supervisor then finds the worker gone.
  EXPECT_TRUE(zx::test::poll_until([&] { return w.rx->closed(); }, 5000));
  EXPECT_EQ(w.rx->try_send(EncoderCommand::tick()), SendResult::Closed);
}

TEST(EncoderWorker, EncoderFailureIsTheInitErrorAndNoDone) {
  WorkerHarness w(true);
  ASSERT_TRUE(w.init_result);
  EXPECT_EQ(*w.init_result, "Encoder initialization failed: no codec");
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Closed);
}

}  // namespace
}  // namespace zx::media

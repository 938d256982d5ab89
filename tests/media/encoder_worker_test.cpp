// The encoder worker on a manual clock with a recording encoder stand-in:
// the file's timeline follows the wall clock (pictures on every frame time
// while the worker keeps up, fresh ones only when it is behind, audio
// anchored to the clock, silence for a stalled or absent microphone,
// bursts cut, sound encoded after the pictures that are due), mic-stall,
// the stop time, failures.
#include "media/encoder_worker.hpp"
#include "fake_sink.hpp"
#include "support/media_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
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
    p.error = error;
    p.stop_at = stop_at;
    p.pictures = pictures;
    p.drop_counter = drops;
    p.picture_counter = counted;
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
  void frame() {
    pictures->put(zx::test::synthetic_frame(16, 16, 0), clock->now());
  }
  void stop_now() {
    stop_at->store(clock->now().time_since_epoch().count());
    stopping->store(true);
    rx->try_send(EncoderCommand::stop());
    done->wait();
  }
  void tick() { rx->try_send(EncoderCommand::tick()); }
  // As the supervisor hands them over: stamped with the clock's time.
  void audio_now(std::uint64_t pos, std::size_t frames) {
    rx->try_send(EncoderCommand::make_audio(zx::test::synthetic_audio(pos, frames), clock->now()));
  }
  void tick_now() { rx->try_send(EncoderCommand::tick(clock->now())); }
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
  std::shared_ptr<WorkerError> error = std::make_shared<WorkerError>();
  std::shared_ptr<std::atomic<Clock::duration::rep>> stop_at = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  std::shared_ptr<PictureSlot> pictures = std::make_shared<PictureSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> counted = std::make_shared<std::atomic<std::uint64_t>>(0);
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


std::int64_t frame_us(std::int64_t i) { return i * 1000000 / 30; }

// The end of the encoded audio, in sample frames.
std::int64_t audio_end(test::RecordingSink& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.audio.empty()) return 0;
  return s.audio.back().pos + static_cast<std::int64_t>(s.audio.back().samples.size() / 2);
}

TEST(EncoderWorker, PicturesFillEveryFrameTimeUpToNowWithoutAnyAudio) {
  WorkerHarness w;
  ASSERT_FALSE(w.init_result);
  w.frame();
  w.clock->advance(milliseconds(100));
  w.tick();
  w.sync();
  // The first picture sits at the file's start; a late tick fills the frame
  // times it missed instead of leaving a gap.
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(1), frame_us(2), frame_us(3)}));
  w.clock->advance(milliseconds(10));
  w.tick();  // still within frame 3: nothing new
  w.clock->advance(milliseconds(30));
  w.tick();
  w.sync();
  EXPECT_EQ(w.sink->video_ts().back(), frame_us(4));
}

TEST(EncoderWorker, BeforeTheFirstPictureTheFileIsBlackFromItsStart) {
  WorkerHarness w;
  // The capture takes 0.2 s to deliver its first picture.
  w.clock->advance(milliseconds(100));
  w.tick();
  w.sync();
  w.clock->advance(milliseconds(100));
  w.frame();
  w.tick();
  w.sync();
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(1), frame_us(2), frame_us(3), frame_us(4),
                                                           frame_us(5), frame_us(6)}));
  // The frame times before the picture came show black; it shows from the
  // frame time its tick found it.
  EXPECT_EQ(w.sink->video_black, (std::vector<bool>{true, true, true, true, true, true, false}));
}

TEST(EncoderWorker, AWorkerHeldUpEncodesTheNewestPictureAtNowAndNoBacklog) {
  WorkerHarness w;
  // The encoder takes 2.5 s over the first picture (a machine under load)...
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  w.sink->before_video = [&] {
    if (entered.exchange(true)) return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  w.frame();
  w.tick();
  ASSERT_TRUE(zx::test::poll_until([&] { return entered.load(); }, 5000));
  // ... while the supervisor hands over a picture and a tick every frame
  // time, in real time.
  std::vector<std::shared_ptr<const CapturedFrame>> pics;
  for (int i = 1; i <= 75; ++i) {
    w.clock->advance(microseconds(33334));
    pics.push_back(zx::test::synthetic_frame(16, 16, i));
    w.pictures->put(pics.back(), w.clock->now());
    w.tick_now();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  w.sync();
  // No repeats for the frame times it missed and no run through the queued
  // pictures: the newest one at the frame time of now, and the one before
  // it at the frame time it came in.
  const std::int64_t now_frame = 75;  // 2.50005 s
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(now_frame - 1), frame_us(now_frame)}));
  ASSERT_EQ(w.sink->video_data.size(), 3u);
  EXPECT_EQ(w.sink->video_data[1], pics[73]->pixels->data());
  EXPECT_EQ(w.sink->video_data[2], pics.back()->pixels->data());
  EXPECT_EQ(w.drops->load(), 73u);  // the pictures it never encoded are counted
  // On time again: every frame time gets its picture at once.
  for (int i = 1; i <= 5; ++i) {
    w.clock->advance(microseconds(33334));
    w.frame();
    w.tick_now();
    w.sync();
  }
  const auto ts = w.sink->video_ts();
  EXPECT_EQ(w.drops->load(), 73u);
  ASSERT_EQ(ts.size(), 8u);
  for (std::size_t i = 3; i < ts.size(); ++i) EXPECT_EQ(ts[i], frame_us(now_frame + static_cast<std::int64_t>(i) - 2));
}

// The capture's clock and the frame times drift against each other: two
// pictures fall in one frame time, then none in the next. A worker that
// keeps up encodes every one of them, in order, at most two frame times
// after the one it came in, and counts no drop.
TEST(EncoderWorker, PicturesThatCrowdIntoOneFrameTimeAreAllEncoded) {
  const std::vector<std::vector<int>> patterns = {
      {1, 2, 0, 1, 2, 0, 2, 0, 1, 1, 2, 0},  // pairs, each followed by a frame time without a picture
      {0, 2, 0, 2, 0, 2, 0, 1},              // every other frame time empty
      {1, 2, 2, 0, 0, 1, 1},                 // two pairs in a row, then a gap for both
  };
  for (const auto& pattern : patterns) {
    WorkerHarness w;
    std::vector<std::shared_ptr<const CapturedFrame>> pics;
    std::vector<std::int64_t> tick_frame;  // of each picture: the frame time of the tick after it came
    w.frame();
    w.tick_now();
    w.sync();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      w.clock->advance(microseconds(33334) - milliseconds(2) * pattern[i]);
      for (int n = 0; n < pattern[i]; ++n) {
        w.clock->advance(milliseconds(2));
        pics.push_back(zx::test::synthetic_frame(16, 16, static_cast<int>(pics.size()) + 1));
        w.pictures->put(pics.back(), w.clock->now());
        tick_frame.push_back(static_cast<std::int64_t>(i) + 1);
      }
      w.tick_now();
      w.sync();
    }
    const auto ts = w.sink->video_ts();
    for (std::size_t i = 1; i < ts.size(); ++i) ASSERT_LT(ts[i - 1], ts[i]);
    // Where each picture went (skipping the repeats between them).
    std::size_t at = 0;
    for (std::size_t p = 0; p < pics.size(); ++p) {
      while (at < w.sink->video_data.size() && w.sink->video_data[at] != pics[p]->pixels->data()) ++at;
      ASSERT_LT(at, w.sink->video_data.size()) << "picture " << p << " never encoded";
      EXPECT_LE(ts[at], frame_us(tick_frame[p] + 2)) << p;
    }
    EXPECT_EQ(w.drops->load(), 0u);
  }
}

// A picture the capture hands out again (a still window) is repeated on
// every frame time while the worker keeps up; a worker behind leaves those
// repeats out but for one every kMaxVideoGap.
TEST(EncoderWorker, RepeatsOfAStillPictureAreEncodedOnlyWhileTheWorkerKeepsUp) {
  WorkerHarness w;
  const auto still = zx::test::synthetic_frame(16, 16, 1);
  auto hand_over = [&](std::chrono::microseconds late) {
    w.pictures->put(still, w.clock->now());
    w.rx->try_send(EncoderCommand::tick(w.clock->now() - late));
    w.sync();
  };
  hand_over(microseconds(0));
  for (int i = 1; i <= 10; ++i) {
    w.clock->advance(microseconds(33334));
    hand_over(microseconds(0));
  }
  EXPECT_EQ(w.sink->video_ts().size(), 11u);  // frame times 0 .. 10
  // Behind: each tick reaches the worker 100 ms after it was handed over.
  for (int i = 1; i <= 30; ++i) {
    w.clock->advance(microseconds(33334));
    hand_over(milliseconds(100));
  }
  const auto ts = w.sink->video_ts();
  const std::int64_t gap = 30 * kMaxVideoGap.count() / 1000;
  ASSERT_EQ(ts.size(), 11u + 30 / gap);
  for (std::size_t i = 11; i < ts.size(); ++i) EXPECT_EQ(ts[i] - ts[i - 1], frame_us(gap)) << i;
}

// A worker behind encodes only fresh pictures and a repeat every
// kMaxVideoGap; fresh pictures that come off the 2 s grid would then push
// the keyframe past its time. The picture on show is encoded where the
// keyframe is due instead, so keyframes stay at most 2 s apart (earlier
// while the pictures come far apart).
TEST(EncoderWorker, AWorkerBehindEncodesAPictureWhereTheKeyframeIsDue) {
  struct Case {
    int every;  // a fresh picture every this many frame times
  };
  for (const Case c : {Case{13}, Case{7}, Case{29}}) {
    SCOPED_TRACE(c.every);
    WorkerHarness w;
    int n = 0;
    auto hand_over = [&](bool fresh, std::chrono::microseconds late) {
      if (fresh) w.pictures->put(zx::test::synthetic_frame(16, 16, ++n), w.clock->now());
      w.rx->try_send(EncoderCommand::tick(w.clock->now() - late));
      w.sync();
    };
    hand_over(true, microseconds(0));
    // Behind for 10 s: each tick reaches the worker 100 ms late.
    for (int i = 1; i <= 300; ++i) {
      w.clock->advance(microseconds(33334));
      hand_over(i % c.every == 0, milliseconds(100));
    }
    const auto keys = w.sink->keyframe_ts();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], frame_us(60)) << i;
    EXPECT_GE(keys.size(), 6u);  // 0, 2, 4, 6, 8 and 10 s at the latest
    // Still behind: no frame time beyond those is filled with a repeat.
    const std::size_t fresh = static_cast<std::size_t>(n);
    EXPECT_LE(w.sink->video_ts().size(), fresh + 300 / 15 + keys.size());
  }
}

// The distinct pictures the worker encodes are counted (the main line's
// measure of what reaches the output): each fresh picture once, however
// often it repeats, and neither the black before the first picture nor a
// picture the capture hands out again.
TEST(EncoderWorker, EachDistinctPictureEncodedIsCountedOnce) {
  WorkerHarness w;
  w.tick_now();  // black: no picture yet
  w.sync();
  EXPECT_EQ(w.counted->load(), 0u);
  std::vector<std::shared_ptr<const CapturedFrame>> pics;
  for (int i = 1; i <= 12; ++i) {
    w.clock->advance(microseconds(33334));
    if (i % 3 == 1) {
      pics.push_back(zx::test::synthetic_frame(16, 16, i));
      w.pictures->put(pics.back(), w.clock->now());
    } else if (!pics.empty()) {
      w.pictures->put(pics.back(), w.clock->now());  // handed out again
    }
    w.tick_now();
    w.sync();
  }
  EXPECT_EQ(w.sink->video_ts().size(), 13u);  // every frame time has its picture
  EXPECT_EQ(w.counted->load(), 4u);
}

TEST(EncoderWorker, WithoutAnyAudioTheFileHasSilenceFromStartToStop) {
  WorkerHarness w;
  w.frame();
  for (int i = 0; i < 30; ++i) {
    w.clock->advance(milliseconds(33));
    w.tick();
    w.sync();  // handled at this time
  }
  w.clock->advance(milliseconds(10));  // stop at 1.0 s
  w.stop_now();
  ASSERT_FALSE(w.sink->video_ts().empty());
  // Video: the last frame covers the stop time; audio: silence up to it, in
  // whole encoder frames.
  EXPECT_EQ(w.sink->video_ts().back(), frame_us(29));
  EXPECT_EQ(w.sink->video_ts().size(), 30u);
  EXPECT_EQ(audio_end(*w.sink), (48000 / 1024) * 1024);
  for (const auto& a : w.sink->audio)
    for (float v : a.samples) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(w.sink->finalized);
}

TEST(EncoderWorker, ABurstOfOldAudioAtTheStartIsCutToTheWallClock) {
  WorkerHarness w;
  w.frame();
  w.clock->advance(milliseconds(50));
  // The source hands over 0.6 s at once (what it buffered before).
  for (std::uint64_t pos = 0; pos < 28800; pos += 480) w.audio(pos, 480);
  w.tick();
  w.sync();
  const std::int64_t lead = 48000 * kAudioLeadLimit.count() / 1000;
  EXPECT_LE(audio_end(*w.sink), 2400 + lead);
  // Steady audio afterwards follows on without a gap.
  std::uint64_t pos = 28800;
  for (int i = 0; i < 100; ++i) {
    w.clock->advance(milliseconds(10));
    w.audio(pos, 480);
    w.sync();  // handled at this time
    pos += 480;
  }
  w.clock->advance(milliseconds(2));
  w.stop_now();
  // 1.052 s from start to stop: audio ends there (whole frames), video's
  // last frame covers it; the first picture is at 0.
  EXPECT_EQ(audio_end(*w.sink), (50496 / 1024) * 1024);
  EXPECT_EQ(w.sink->video_ts().front(), 0);
  EXPECT_EQ(w.sink->video_ts().back(), frame_us(31));
}

TEST(EncoderWorker, LateAudioAfterASilenceFillIsNotCountedTwice) {
  WorkerHarness w;
  w.audio(0, 480);
  w.clock->advance(seconds(1));
  w.tick();  // nothing arrived for a second: silence up to now minus the lag limit
  w.sync();
  const std::int64_t filled = audio_end(*w.sink);
  EXPECT_GE(filled, 48000 - 48000 * kAudioLagLimit.count() / 1000 - 1024);
  // The late audio of that second arrives now: only what lies past the
  // filled silence is kept, so the audio never runs ahead of the clock.
  for (std::uint64_t pos = 480; pos < 48000; pos += 480) w.audio(pos, 480);
  w.sync();
  EXPECT_LE(audio_end(*w.sink), 48000 + 48000 * kAudioLeadLimit.count() / 1000);
  EXPECT_GE(audio_end(*w.sink), 48000 - 2048);
  // Positions rise by exactly one frame each: no overlap, no jump.
  const auto pos = w.sink->audio_pos();
  for (std::size_t i = 1; i < pos.size(); ++i) ASSERT_EQ(pos[i] - pos[i - 1], 1024) << i;
}

TEST(EncoderWorker, AWorkerHeldUpKeepsTheAudioThatHadArrivedInTime) {
  WorkerHarness w;
  // A second and a half of audio and ticks handed over in real time
  // (stamped), which the worker only gets to three seconds later: each tick
  // finds the audio that had arrived before it, so no silence is filled over it.
  std::vector<EncoderCommand> queued;
  for (int i = 0; i < 150; ++i) {
    w.clock->advance(milliseconds(10));
    queued.push_back(EncoderCommand::make_audio(zx::test::synthetic_audio(480ull * i, 480), w.clock->now()));
    if (i % 3 == 0) queued.push_back(EncoderCommand::tick(w.clock->now()));
  }
  w.clock->advance(seconds(3));
  for (auto& m : queued) ASSERT_EQ(w.rx->try_send(std::move(m)), SendResult::Ok);
  w.sync();
  EXPECT_EQ(w.sink->silence_inside(), 0);
  EXPECT_GE(w.sink->sound_frames(), 72000 - 1024);
}

TEST(EncoderWorker, ADeviceThatDeliversInBurstsKeepsItsSoundOnceItsPaceIsKnown) {
  WorkerHarness w;
  // A source that hands out a second of sound once a second (an audio
  // server's sine source does so every two seconds), ticks in between.
  std::uint64_t pos = 0;
  for (int step = 1; step <= 600; ++step) {
    w.clock->advance(milliseconds(10));
    if (step % 100 == 0) {
      for (int c = 0; c < 100; ++c, pos += 480) w.audio_now(pos, 480);
    }
    if (step % 3 == 0) w.tick_now();
    if (step % 50 == 0) w.sync();
  }
  w.sync();
  // The first late burst teaches the worker how late the device is; what
  // follows is kept whole: at most the silence filled before it learnt.
  const std::int64_t lag = 48000 * kAudioLagLimit.count() / 1000;
  EXPECT_LE(w.sink->silence_inside(), lag + 1024);
  EXPECT_GE(audio_end(*w.sink), 6 * 48000 - 2 * 48000);
}

// Sound the worker has taken in goes after a picture that is due (a device
// that hands out seconds of sound at once would otherwise hold the pictures
// coming meanwhile up until they replace each other), but once it has waited
// kAudioDeferLimit it goes first.
TEST(EncoderWorker, SoundWaitsForADuePictureOnlyUpToItsLimit) {
  WorkerHarness w;
  // Each picture the encoder takes waits here until the test lets it on.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, allowed = 0;
  bool hold = true;
  w.sink->before_video = [&] {
    std::unique_lock<std::mutex> lock(mu);
    const int me = ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || allowed >= me; });
  };
  auto wait_entered = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return entered >= n; });
  };
  auto allow = [&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    allowed = n;
    cv.notify_all();
  };
  w.frame();
  w.tick_now();
  ASSERT_TRUE(wait_entered(1));  // the first picture, at the file's start
  // Held up there, the worker gets 40 ms of sound, a picture and its tick.
  w.clock->advance(milliseconds(40));
  w.audio_now(0, 1920);
  w.frame();
  w.tick_now();
  allow(1);
  ASSERT_TRUE(wait_entered(2));
  EXPECT_TRUE(w.sink->audio_pos().empty()) << "the picture that was due waits for the sound";
  // Held up 300 ms with that picture: the sound has waited past its limit
  // when the next picture is due, and goes first.
  w.clock->advance(milliseconds(300));
  w.frame();
  w.tick_now();
  allow(2);
  ASSERT_TRUE(wait_entered(3));
  EXPECT_EQ(w.sink->audio_pos(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(1)}));
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
  }
  cv.notify_all();
  w.sync();
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(1), frame_us(10)}));
}

TEST(EncoderWorker, SamplesThatAreNoNumberBecomeSilence) {
  WorkerHarness w;
  auto chunk = std::make_shared<AudioChunk>();
  chunk->samples.assign(2400 * 2, 0.25f);  // ends at 50 ms: starts at the file's start
  chunk->samples[3] = std::numeric_limits<float>::quiet_NaN();
  chunk->samples[7] = std::numeric_limits<float>::infinity();
  w.clock->advance(milliseconds(50));
  w.rx->try_send(EncoderCommand::make_audio(chunk));
  w.sync();
  ASSERT_FALSE(w.sink->audio.empty());
  for (const auto& a : w.sink->audio)
    for (float v : a.samples) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(w.sink->audio[0].samples[3], 0.0f);
  EXPECT_EQ(w.sink->audio[0].samples[2], 0.25f);
}

TEST(EncoderWorker, MicStallIsReportedOnceAfterMoreThanFourSecondsAndClearedByAudio) {
  WorkerHarness w;
  w.clock->advance(milliseconds(30));
  w.audio(0, 1440);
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
  // Silence kept audio time with the wall clock, behind it by the lag limit.
  EXPECT_NEAR(static_cast<double>(audio_end(*w.sink)), (4.53 - kAudioLagLimit.count() / 1000.0) * 48000, 1024);
  w.audio(48000ull * 5, 480);
  w.sync();
  EXPECT_EQ(w.evs().size(), 2u);
  EXPECT_EQ(w.evs().back(), R"(mic-stall:{"kind":"rec","stalled":false})");
}

TEST(EncoderWorker, StoppingDropsQueuedPicturesButKeepsAudioBeforeTheStop) {
  WorkerHarness w;
  w.clock->advance(milliseconds(100));
  w.audio(0, 4800);
  w.sync();
  w.stop_at->store(w.clock->now().time_since_epoch().count());
  w.stopping->store(true);
  w.clock->advance(seconds(1));
  w.audio(4800, 48000);  // captured partly after the stop: cut at the stop
  w.frame();
  w.tick();
  EXPECT_FALSE(w.sync().has_value());  // dropped unanswered
  w.rx->try_send(EncoderCommand::stop());
  w.done->wait();
  EXPECT_EQ(audio_end(*w.sink), (4800 / 1024) * 1024);
  // The picture queued after the stop never shows: the file is black (no
  // picture had arrived) from its start to the frame that covers the stop
  // at 0.1 s.
  EXPECT_EQ(w.sink->video_ts(), (std::vector<std::int64_t>{0, frame_us(2)}));
  EXPECT_EQ(w.sink->video_black, (std::vector<bool>{true, true}));
}

TEST(EncoderWorker, TakeBytesReturnsTheLastSecondThenZero) {
  WorkerHarness w;
  w.sink->bytes = 12345;
  EXPECT_EQ(w.sync(), 12345u);
  EXPECT_EQ(w.sync(), 0u);
}

TEST(EncoderWorker, FailedPushFinishesTheFileAndSaysWhy) {
  WorkerHarness w;
  w.sink->fail_video_at = 1;
  w.frame();
  w.clock->advance(milliseconds(100));
  w.tick();
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Value);
  EXPECT_TRUE(w.sink->finalized);
  ASSERT_TRUE(w.error->get());
  EXPECT_NE(w.error->get()->find("encoder error"), std::string::npos) << *w.error->get();
  // The supervisor then finds the worker gone.
  EXPECT_TRUE(zx::test::poll_until([&] { return w.rx->closed(); }, 5000));
  EXPECT_EQ(w.rx->try_send(EncoderCommand::tick()), SendResult::Closed);
}

TEST(EncoderWorker, AnExceptionInTheEncoderEndsOnlyThisWorker) {
  WorkerHarness w;
  w.sink->throw_on_video = true;
  w.frame();
  w.clock->advance(milliseconds(40));
  w.tick();
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Value);
  EXPECT_TRUE(w.sink->finalized);
  ASSERT_TRUE(w.error->get());
  EXPECT_EQ(*w.error->get(), "encoder thread failed: codec exploded");
}

TEST(EncoderWorker, EncoderFailureIsTheInitErrorAndNoDone) {
  WorkerHarness w(true);
  ASSERT_TRUE(w.init_result);
  EXPECT_EQ(*w.init_result, "Encoder initialization failed: no codec");
  EXPECT_EQ(w.done->wait().status, OneShotState<bool>::Status::Closed);
}

}  // namespace
}  // namespace zx::media

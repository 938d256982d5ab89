// The recording pipeline with synthetic capture channels: a real MP4, how it
// ends, its events, the bit rate and its time-outs on a manual clock.
#include "common/stop_signal.hpp"
#include "media/capture_output.hpp"
#include "media/output_states.hpp"
#include "media/pipeline.hpp"
#include "media/recording_commands.hpp"
#include "fake_sink.hpp"
#include "support/media_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace zx {
namespace {

using namespace std::chrono;
using media::AudioChunkPtr;
using media::CapturedFramePtr;

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  void attach(App& app) {
    app.add_event_sink([this](const std::string& e, const json& p) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(e, p);
    });
  }
  std::vector<json> named(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<json> out;
    for (auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
};

PipelineSource make_source() {
  return PipelineSource{make_channel<AudioChunkPtr>(1024), make_channel<CapturedFramePtr>(64)};
}

media::EncoderConfig file_config(const std::filesystem::path& p) {
  media::EncoderConfig c;
  c.output_url = p.string();
  c.video_bitrate = 1000000;
  c.audio_bitrate = 128000;
  c.width = 320;
  c.height = 180;
  c.fps = 30;
  return c;
}

// Plays the part of the capture: 10 ms audio chunks and 30 fps pictures in
// real time until stopped.
class FakeCapture {
 public:
  explicit FakeCapture(PipelineSource src) : src_(std::move(src)) {
    thread_ = std::thread([this] {
      const auto t0 = steady_clock::now();
      std::uint64_t frames = 0;
      int pics = 0;
      while (!stop_.load()) {
        const auto now = steady_clock::now();
        const double secs = duration<double>(now - t0).count();
        while (frames + 480 <= static_cast<std::uint64_t>(secs * 48000)) {
          src_.audio->try_send(test::synthetic_audio(frames, 480));
          frames += 480;
        }
        while (pics < secs * 30) {
          src_.video->try_send(test::synthetic_frame(320, 180, pics, static_cast<std::int64_t>(pics) * 33333));
          ++pics;
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  ~FakeCapture() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  PipelineSource src_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<RecordingPipeline> started(Expected<std::unique_ptr<RecordingPipeline>> r) {
  if (!r) {
    ADD_FAILURE() << r.error();
    return nullptr;
  }
  return std::move(*r);
}

TEST(RecordingPipeline, RecordsTheCaptureIntoAnMp4AndStopsCleanly) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto src = make_source();
  const auto before_start = steady_clock::now();
  auto p = started(RecordingPipeline::start({file_config(t.root() / "rec.mp4"), nullptr, src, &t.app(), nullptr, {}, nullptr}));
  ASSERT_TRUE(p);
  const auto started_at = steady_clock::now();
  FakeCapture cap(src);
  // About a second and a half of media.
  const auto until = steady_clock::now() + milliseconds(1500);
  test::poll_until([&] { return steady_clock::now() >= until; }, 3000);
  const auto stop_sent = steady_clock::now();
  EXPECT_TRUE(p->stop());
  cap.stop();
  EXPECT_TRUE(p->finished());
  EXPECT_TRUE(p->stop());  // a second stop returns at once
  auto probe = test::ffprobe(t.root() / "rec.mp4");
  ASSERT_TRUE(probe);
  const double vdur = std::stod(test::probe_stream(*probe, "video")["duration"].get<std::string>());
  const double adur = std::stod(test::probe_stream(*probe, "audio")["duration"].get<std::string>());
  EXPECT_GT(vdur, 1.0);
  // The file lasts from start to stop: at least from the start's answer to
  // the stop request, at most from the start's call, plus one frame.
  const double shortest = duration<double>(stop_sent - started_at).count();
  const double longest = duration<double>(stop_sent - before_start).count() + 1.0 / 30;
  EXPECT_GE(vdur, shortest - 0.005);
  EXPECT_LE(vdur, longest + 0.03);  // the stop request's wake-up on a busy machine
  // A picture's length apart, and the rounding of the audio's last frame.
  EXPECT_NEAR(vdur, adur, 1.0 / 30 + 0.002) << probe->dump();
  // A clean stop leaves a normal MP4: its index before the media.
  auto bytes = test::read_bytes(t.root() / "rec.mp4");
  const auto moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  EXPECT_LT(moov, bytes.find("mdat"));
  EXPECT_EQ(bytes.find("moof"), std::string::npos);
  EXPECT_TRUE(ev.named("pipeline_error").empty());
  // The capture learns that this subscriber is gone.
  EXPECT_TRUE(src.audio->closed());
  EXPECT_TRUE(src.video->closed());
}

// A start that fails is told once: as the start's answer, with no event.
TEST(RecordingPipeline, EncoderFailureIsReturnedNotEmitted) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto hold = std::make_shared<ActivityHold>();
  auto r = RecordingPipeline::start(
      {file_config(t.root() / "missing" / "x.mp4"), nullptr, make_source(), &t.app(), nullptr, {}, hold});
  ASSERT_FALSE(r.ok());
  const std::string err = r.error();
  EXPECT_EQ(err.rfind("Encoder initialization failed: format::output failed (path=", 0), 0u) << err;
  // The pipeline thread has ended when the start answers.
  EXPECT_TRUE(ev.named("pipeline_error").empty());
}

TEST(RecordingPipeline, ClosedAudioEndsWithAnErrorEventAndGivesBackTheActivity) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto hold = std::make_shared<ActivityHold>();
  auto src = make_source();
  const int base = background_activity_count();
  auto p = started(RecordingPipeline::start({file_config(t.root() / "a.mp4"), nullptr, src, &t.app(), nullptr, {}, hold}));
  ASSERT_TRUE(p);
  hold->take();
  EXPECT_EQ(background_activity_count(), base + 1);
  src.audio->close();
  ASSERT_TRUE(test::poll_until([&] { return p->finished(); }, 10000));
  auto events = ev.named("pipeline_error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"kind", "rec"}, {"message", "Recording stopped unexpectedly: audio_rx closed"}}));
  EXPECT_EQ(background_activity_count(), base);
  // The owner's later stop neither waits nor gives the activity back twice.
  EXPECT_TRUE(p->stop());
  hold->release();
  EXPECT_EQ(background_activity_count(), base);
}

TEST(RecordingPipeline, StreamingPipelineReportsKilobitsEverySecond) {
  auto sink = std::make_shared<media::test::RecordingSink>();
  auto bitrate = make_channel<double>(1000);
  auto src = make_source();
  RecordingPipeline::Options o{file_config("rtmp://unused/live/k"), bitrate, src, nullptr, nullptr,
                               [sink](const media::EncoderConfig& c) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 // What the output's writer wrote before the first report.
                                 c.written->fetch_add(25000);
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr};
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  auto first = bitrate->recv_for(seconds(5));
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(*first, 200.0);  // 25,000 bytes = 200 kbit
  auto second = bitrate->recv_for(seconds(5));
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second, 0.0);
  p->stop();
  // The channel closes when the pipeline ends (the forwarder stops).
  EXPECT_TRUE(test::poll_until([&] { return bitrate->closed(); }, 5000));
}

// An encoder stuck inside a picture with its worker's queue full: the bit
// rate still comes every second, counted where the bytes are written, and
// the sound waiting for the encoder is held to kAudioWaitLimit, the rest
// dropped and counted.
TEST(RecordingPipeline, WhileTheEncoderIsStuckTheBitRateComesAndWaitingSoundIsBounded) {
  auto sink = std::make_shared<media::test::RecordingSink>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> stuck{false};
  sink->before_video = [&] {
    stuck = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto audio_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bitrate = make_channel<double>(1000);
  auto src = make_source();
  media::EncoderConfig cfg = file_config("rtmp://unused/live/k");
  cfg.written = written;
  RecordingPipeline::Options o{cfg, bitrate, src, nullptr, nullptr,
                               [sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr, nullptr, nullptr, audio_drops};
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  src.video->try_send(test::synthetic_frame(320, 180, 0));
  ASSERT_TRUE(test::poll_until([&] { return stuck.load(); }, 10000));
  // Eight seconds of sound arrive meanwhile: more than the worker's queue
  // holds (it fills up), and three seconds more than may wait.
  for (std::uint64_t pos = 0; pos < 8 * 48000; pos += 480) {
    ASSERT_EQ(src.audio->try_send(test::synthetic_audio(pos, 480)), SendResult::Ok);
  }
  EXPECT_TRUE(test::poll_until([&] { return audio_drops->load() == 3000; }, 10000)) << audio_drops->load();
  // What the output's writer writes reaches the next report.
  auto next_written = [&](std::uint64_t bytes) -> std::optional<double> {
    written->fetch_add(bytes);
    for (int i = 0; i < 5; ++i) {
      auto kbit = bitrate->recv_for(seconds(10));
      if (!kbit) return std::nullopt;
      if (*kbit > 0) return kbit;
    }
    return std::nullopt;
  };
  EXPECT_EQ(next_written(12500), 100.0);
  EXPECT_EQ(next_written(25000), 200.0);
  EXPECT_EQ(audio_drops->load(), 3000u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(p->stop());
  EXPECT_TRUE(sink->finalized);
}

TEST(RecordingPipeline, DroppedHandleFinishesTheFileWithoutAnEvent) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto src = make_source();
  auto sink = std::make_shared<media::test::RecordingSink>();
  RecordingPipeline::Options o{file_config(t.root() / "x.mp4"), nullptr, src, &t.app(), nullptr,
                               [sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr};
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  p.reset();
  EXPECT_TRUE(test::poll_until([&] { return sink->finalized.load(); }, 5000));
  EXPECT_TRUE(test::poll_until([&] { return src.audio->closed(); }, 5000));
  EXPECT_TRUE(ev.named("pipeline_error").empty());
}

// The handle owns the pipeline's threads: once it is dropped, none of them
// runs any more (the file is finished, the capture's receivers are closed).
TEST(RecordingPipeline, DroppingTheHandleWaitsForItsThreads) {
  test::TestApp t;
  auto src = make_source();
  auto sink = std::make_shared<media::test::RecordingSink>();
  RecordingPipeline::Options o{file_config(t.root() / "x.mp4"), nullptr, src, &t.app(), nullptr,
                               [sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr};
  for (const bool stop_first : {false, true}) {
    auto p = started(RecordingPipeline::start(o));
    ASSERT_TRUE(p);
    if (stop_first) { EXPECT_TRUE(p->stop()); }
    p.reset();
    EXPECT_TRUE(sink->finalized.load()) << stop_first;
    EXPECT_TRUE(src.audio->closed()) << stop_first;
    EXPECT_TRUE(src.video->closed()) << stop_first;
    sink->finalized = false;
    src = make_source();
    o.source = src;
  }
}

TEST(RecordingPipeline, StartGivesUpAfterFifteenSecondsOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  auto release = std::make_shared<StopSignal>();
  auto sink = std::make_shared<media::test::RecordingSink>();
  auto src = make_source();
  RecordingPipeline::Options o{file_config("/tmp/unused.mp4"), nullptr, src, nullptr, clock,
                               [release, sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 release->wait();  // an encoder that does not answer
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr};
  const auto t0 = clock->now();
  auto r = RecordingPipeline::start(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPipelineStartTimeout);
  EXPECT_GE(clock->now() - t0, seconds(15));
  // Should the encoder come up later, the abandoned pipeline ends by itself.
  release->stop();
  EXPECT_TRUE(test::poll_until([&] { return sink->finalized.load(); }, 5000));
  EXPECT_TRUE(test::poll_until([&] { return src.video->closed(); }, 5000));
}

// A clock that moves only when the test moves it; waits on it sleep for
// real in short steps.
class HeldClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load())); }
  void sleep_for(duration) override { std::this_thread::sleep_for(milliseconds(1)); }
  void advance(duration d) { ticks_.fetch_add(d.count()); }

 private:
  std::atomic<duration::rep> ticks_{0};
};

// A stop that gave up after 30 s (a stalled disk) still tells the pages how
// the recording's file ended: finished later, not finished (its output
// failed), or still not finished when the pipeline gives up on it at 60 s.
// A file that is finished only once `block` is released, and fails with
// `fails` when given.
struct HangingSink : media::test::RecordingSink {
  std::shared_ptr<StopSignal> block;
  std::optional<std::string> fails;
  void finalize() override { block->wait(); }
  std::optional<std::string> failure() const override { return fails; }
};

media::EncoderFactory hanging_sink(std::shared_ptr<StopSignal> block, std::optional<std::string> fails = std::nullopt) {
  return [block, fails](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
    auto s = std::make_unique<HangingSink>();
    s->block = block;
    s->fails = fails;
    return std::unique_ptr<media::EncoderSink>(std::move(s));
  };
}

TEST(RecordingPipeline, AStopThatGaveUpStillTellsHowTheFileEnded) {
  const json finished = {{"kind", "rec"}, {"path", "/tmp/unused.mp4"}};
  const json failed = {{"kind", "rec"}, {"message", "Recording could not be finished: the disk is full"}};
  const json not_finished = {
      {"kind", "rec"}, {"message", "Recording could not be finished: the file was still being written 60 s after the stop"}};
  const struct {
    const char* what;
    std::optional<std::string> fails;
    bool past_sixty;  // the pipeline gives up before the file ends
    std::vector<std::pair<std::string, json>> events;
  } cases[] = {
      {"finished later", std::nullopt, false, {{"recording-finished", finished}}},
      {"could not be finished", "the disk is full", false, {{"pipeline_error", failed}}},
      {"not finished in 60 s", std::nullopt, true, {{"pipeline_error", not_finished}, {"recording-finished", finished}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestApp t;
    Events ev;
    ev.attach(t.app());
    auto clock = std::make_shared<HeldClock>();
    auto block = std::make_shared<StopSignal>();
    auto src = make_source();
    RecordingPipeline::Options o{file_config("/tmp/unused.mp4"), nullptr, src, &t.app(), clock,
                                 hanging_sink(block, c.fails), nullptr};
    auto p = started(RecordingPipeline::start(o));
    ASSERT_TRUE(p);
    std::atomic<bool> stop_done{false}, stopped_in_time{true};
    std::thread stopper([&] {
      stopped_in_time = p->stop();
      stop_done = true;
    });
    // Past the stop's 30 s, short of the pipeline's 60 s.
    ASSERT_TRUE(test::poll_until([&] { clock->advance(seconds(1)); return stop_done.load(); }, 10000));
    stopper.join();
    EXPECT_FALSE(stopped_in_time.load());
    EXPECT_LT(clock->now().time_since_epoch(), seconds(60));
    EXPECT_TRUE(ev.named("pipeline_error").empty());
    EXPECT_TRUE(ev.named("recording-finished").empty());
    if (c.past_sixty) {
      clock->advance(seconds(31));
      ASSERT_TRUE(test::poll_until([&] { return p->finished(); }, 10000));
      EXPECT_EQ(ev.named("pipeline_error").size(), 1u);
    }
    block->stop();
    ASSERT_TRUE(test::poll_until([&] {
      std::lock_guard<std::mutex> lock(ev.mu);
      return ev.list.size() >= c.events.size();
    }, 10000));
    p.reset();  // joins the pipeline's threads: nothing more comes
    std::lock_guard<std::mutex> lock(ev.mu);
    EXPECT_EQ(ev.list, c.events);
  }
}

// The recording stop, once its file has been written for the stop's bound
// (a stalled disk): it answers so and lets go of the recording, and the
// file's end is told once it comes.
TEST(RecordingPipeline, TheRecordingStopSaysTheFileIsStillFinishingAndItsEndFollows) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto clock = std::make_shared<HeldClock>();
  t.app().set_clock(clock);
  auto block = std::make_shared<StopSignal>();
  auto src = make_source();
  auto p = started(RecordingPipeline::start(
      {file_config("/tmp/unused.mp4"), nullptr, src, &t.app(), clock, hanging_sink(block), nullptr}));
  ASSERT_TRUE(p);
  {
    auto st = t.app().state<PipelineState>();
    std::lock_guard<std::mutex> lock(st->mu);
    st->store_locked(std::move(p), nullptr, {});
  }
  const auto t0 = clock->now();
  auto stopping = std::async(std::launch::async, [&] { return stop_pipeline_internal(t.app()); });
  ASSERT_TRUE(test::poll_until(
      [&] {
        clock->advance(seconds(1));
        return stopping.wait_for(milliseconds(0)) == std::future_status::ready;
      },
      10000));
  EXPECT_EQ(stopping.get().error, kRecordingStillFinishing);
  EXPECT_GE(clock->now() - t0, kOutputStopBound - kStopAnswerReserve);
  EXPECT_LT(clock->now() - t0, seconds(60));  // short of the pipeline's own end
  EXPECT_EQ(t.call("get_recording_active").value, false);
  EXPECT_TRUE(ev.named("recording-finished").empty());
  block->stop();
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("recording-finished").empty(); }, 10000));
  EXPECT_EQ(ev.named("recording-finished")[0], (json{{"kind", "rec"}, {"path", "/tmp/unused.mp4"}}));
  EXPECT_TRUE(ev.named("pipeline_error").empty());
}

// The stream stop, against an ingest that takes nothing more (its
// connection hangs as it closes): it answers within its bound that the
// stream is still ending, and the stream's end is told once it comes.
TEST(RecordingPipeline, TheStreamStopSaysItIsStillEndingAndItsEndFollows) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto clock = std::make_shared<HeldClock>();
  t.app().set_clock(clock);
  auto block = std::make_shared<StopSignal>();
  auto src = make_source();
  auto bitrate = make_channel<double>(1024);
  auto p = started(RecordingPipeline::start(
      {file_config("rtmp://127.0.0.1/live/key"), bitrate, src, &t.app(), clock, hanging_sink(block), nullptr}));
  ASSERT_TRUE(p);
  {
    auto st = t.app().state<StreamingState>();
    std::lock_guard<std::mutex> lock(st->mu);
    st->store_locked(std::make_shared<StreamingPipeline>(std::move(p), bitrate, &t.app()), nullptr, {});
  }
  const auto t0 = clock->now();
  auto stopping = std::async(std::launch::async, [&] { return stop_streaming_internal(t.app()); });
  ASSERT_TRUE(test::poll_until(
      [&] {
        clock->advance(milliseconds(500));
        return stopping.wait_for(milliseconds(0)) == std::future_status::ready;
      },
      20000));
  EXPECT_EQ(stopping.get().error, kStreamStillEnding);
  EXPECT_LE(clock->now() - t0, kOutputStopBound);
  EXPECT_EQ(t.call("get_pipeline_active").value, false);
  EXPECT_TRUE(ev.named("stream-ended").empty());
  block->stop();
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("stream-ended").empty(); }, 10000));
  EXPECT_EQ(ev.named("stream-ended")[0], (json{{"kind", "rtmp"}}));
  EXPECT_TRUE(ev.named("pipeline_error").empty());
}

// A stream that failed by itself (its failure was told then) is not running:
// a later stop says so, like a stop while idle.
TEST(RecordingPipeline, AStopAfterTheStreamFailedByItselfSaysItIsNotActive) {
  test::TestApp t;
  Events ev;
  ev.attach(t.app());
  auto src = make_source();
  auto bitrate = make_channel<double>(1024);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  media::EncoderFactory failing = [](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
    auto s = std::make_unique<media::test::RecordingSink>();
    s->fail_video_at = 0;
    return std::unique_ptr<media::EncoderSink>(std::move(s));
  };
  RecordingPipeline::Options o{file_config("rtmp://127.0.0.1/live/key"), bitrate, src, &t.app(), nullptr, failing,
                               nullptr};
  o.ended_by_itself = ended;
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  {
    auto st = t.app().state<StreamingState>();
    std::lock_guard<std::mutex> lock(st->mu);
    st->store_locked(std::make_shared<StreamingPipeline>(std::move(p), bitrate, &t.app()), ended, {});
  }
  FakeCapture cap(src);
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("pipeline_error").empty(); }, 20000));
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(stop_streaming_internal(t.app()).error, "Streaming is not active.");
  EXPECT_EQ(stop_streaming_internal(t.app()).error, "Streaming is not active.");
}

// An encoder far slower than the capture: pictures it cannot take are
// replaced by newer ones and counted, never queued, while it runs and while
// it finishes.
TEST(RecordingPipeline, ASlowEncoderKeepsMemoryFlatAndCountsTheDrops) {
  struct SlowSink : media::test::RecordingSink {
    int push_video_frame(std::int64_t ts, const std::uint8_t* d, std::size_t n, std::uint32_t w,
                         std::uint32_t h) override {
      std::this_thread::sleep_for(milliseconds(60));
      return RecordingSink::push_video_frame(ts, d, n, w, h);
    }
    void finalize() override {
      std::this_thread::sleep_for(milliseconds(1500));  // a slow finish
      RecordingSink::finalize();
    }
  };
  auto sink = std::make_shared<SlowSink>();
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Pictures alive anywhere (capture queue, pipeline, worker).
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto src = make_source();
  RecordingPipeline::Options o{file_config("/tmp/unused.mp4"), nullptr, src, nullptr, nullptr,
                               [sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr, drops};
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    // 60 pictures a second, each counted while it lives; a full capture
    // queue drops (as the capture's fan-out does).
    while (!stop.load()) {
      auto f = std::make_shared<CapturedFrame>();
      f->width = 16;
      f->height = 16;
      f->pixels = std::make_shared<PixelBuffer>(16 * 16 * 4, 0);
      const int now = alive->fetch_add(1) + 1;
      int m = most->load();
      while (now > m && !most->compare_exchange_weak(m, now)) {
      }
      std::shared_ptr<const CapturedFrame> counted(f.get(), [f, alive](const CapturedFrame*) { alive->fetch_sub(1); });
      src.video->try_send(std::move(counted));
      src.audio->try_send(test::synthetic_audio(0, 480));
      std::this_thread::sleep_for(milliseconds(16));
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));
  const bool stopped = p->stop();
  std::this_thread::sleep_for(milliseconds(300));
  stop = true;
  capture.join();
  EXPECT_TRUE(stopped);
  // The capture's queue (64) and the two pictures waiting for the worker,
  // with the one it encodes (the one on show), bound what lives.
  EXPECT_LE(most->load(), 64 + 4);
  EXPECT_GT(drops->load(), 10u);
  EXPECT_TRUE(sink->finalized);
  p.reset();
  EXPECT_TRUE(test::poll_until([&] { return alive->load() == 0 || src.video->size() == static_cast<std::size_t>(alive->load()); }, 3000));
}

// What the process holds: bytes in use on the heap, and resident bytes.
struct MemoryUse {
  std::int64_t heap = 0, resident = 0;
};
MemoryUse memory_use() {
  const struct mallinfo2 m = ::mallinfo2();
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return {static_cast<std::int64_t>(m.uordblks + m.hblkhd), pages * ::sysconf(_SC_PAGESIZE)};
}

// A recording of large pictures with the real encoder: once it has
// stopped, what it held (the encoder, its converted pictures, the pictures
// waiting for it) is freed, though the capture still holds its pictures.
TEST(RecordingPipeline, TheMemoryARecordingHeldComesBackAfterItsStop) {
  test::TestApp t;
  auto cfg = file_config(t.root() / "big.mp4");
  cfg.width = 1920;
  cfg.height = 1080;
  // The capture's pictures (two in turn), made before the first reading.
  const std::vector<CapturedFramePtr> pics = {test::synthetic_frame(1920, 1080, 1), test::synthetic_frame(1920, 1080, 2)};
  const MemoryUse before = memory_use();
  MemoryUse most = before;
  {
    auto src = make_source();
    auto p = started(RecordingPipeline::start({cfg, nullptr, src, &t.app(), nullptr, {}, nullptr}));
    ASSERT_TRUE(p);
    for (int i = 0; i < 30; ++i) {
      src.video->try_send(pics[static_cast<std::size_t>(i) % 2]);
      src.audio->try_send(test::synthetic_audio(480ull * i, 480));
      std::this_thread::sleep_for(milliseconds(33));
      const MemoryUse now = memory_use();
      most.heap = std::max(most.heap, now.heap);
      most.resident = std::max(most.resident, now.resident);
    }
    EXPECT_TRUE(p->stop());
  }
  const MemoryUse after = memory_use();
  const std::int64_t mib = 1 << 20;
  // Pages of code and tables first touched on the way stay, and malloc
  // keeps some freed memory for later: resident memory comes back most of
  // the way; every byte the recording held on the heap comes back.
  EXPECT_GT(most.heap - before.heap, 50 * mib) << "the encoder was not at work";
  EXPECT_LT(after.heap - before.heap, 2 * mib) << (after.heap - before.heap) / mib << " MiB still held";
  EXPECT_LT(after.resident - before.resident, (most.resident - before.resident) / 2)
      << "resident " << before.resident / mib << " -> " << most.resident / mib << " -> " << after.resident / mib
      << " MiB";
}

TEST(RecordingPipeline, AnEncoderHeldUpForSecondsLosesNoAudio) {
  // The first picture takes the encoder two and a half seconds (a machine
  // under load): the audio that arrives meanwhile waits and is encoded
  // after it, none of it replaced by silence.
  struct StallOnceSink : media::test::RecordingSink {
    int push_video_frame(std::int64_t ts, const std::uint8_t* d, std::size_t n, std::uint32_t w,
                         std::uint32_t h) override {
      if (!stalled.exchange(true)) std::this_thread::sleep_for(milliseconds(2500));
      return RecordingSink::push_video_frame(ts, d, n, w, h);
    }
    std::atomic<bool> stalled{false};
  };
  auto sink = std::make_shared<StallOnceSink>();
  auto src = make_source();
  RecordingPipeline::Options o{file_config("/tmp/unused.mp4"), nullptr, src, nullptr, nullptr,
                               [sink](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                 return std::unique_ptr<media::EncoderSink>(std::make_unique<media::test::SinkProxy>(sink));
                               },
                               nullptr, nullptr, nullptr};
  auto p = started(RecordingPipeline::start(o));
  ASSERT_TRUE(p);
  FakeCapture cap(src);
  test::poll_until([&] { return sink->stalled.load(); }, 5000);
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_TRUE(p->stop());
  cap.stop();
  // Three seconds of sound at least of the three and a half (silence
  // filled over what arrived during the stall would leave about one and a
  // half), with no hole in it (a tenth of a second allowed for a capture
  // thread the machine held up).
  EXPECT_GE(sink->sound_frames(), 48000 * 3);
  EXPECT_LE(sink->silence_inside(), 4800);
}

// How a pipeline that ends by itself is reported: its kind's words and the
// output's reason, or an exception that ends only this pipeline.
TEST(RecordingPipeline, AFailureMidwayIsReportedWithItsKindAndReason) {
  struct FailingSink : media::test::RecordingSink {
    bool throws = false;
    int push_video_frame(std::int64_t, const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t) override {
      if (throws) throw std::runtime_error("bad state");
      return AVERROR(EPIPE);
    }
    std::optional<std::string> failure() const override {
      return throws ? std::nullopt : std::optional<std::string>("the connection to the streaming server was lost (x)");
    }
  };
  struct Case {
    bool stream;
    bool throws;
    std::string message;
  };
  for (const Case& c : {Case{true, false, "Streaming stopped unexpectedly: the connection to the streaming server was lost (x)"},
                        Case{false, true, "Recording stopped unexpectedly: encoder thread failed: bad state"}}) {
    test::TestApp t;
    Events ev;
    ev.attach(t.app());
    auto src = make_source();
    auto bitrate = c.stream ? make_channel<double>(100) : nullptr;
    const bool throws = c.throws;
    RecordingPipeline::Options o{file_config(c.stream ? "rtmp://unused/live/k" : "/tmp/unused.mp4"), bitrate, src,
                                 &t.app(), nullptr,
                                 [throws](const media::EncoderConfig&) -> Expected<std::unique_ptr<media::EncoderSink>> {
                                   auto s = std::make_unique<FailingSink>();
                                   s->throws = throws;
                                   return std::unique_ptr<media::EncoderSink>(std::move(s));
                                 },
                                 nullptr};
    auto p = started(RecordingPipeline::start(o));
    ASSERT_TRUE(p);
    src.video->try_send(test::synthetic_frame(16, 16, 0));
    ASSERT_TRUE(test::poll_until([&] { return p->finished(); }, 10000)) << c.message;
    auto events = ev.named("pipeline_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"kind", c.stream ? "rtmp" : "rec"}, {"message", c.message}}));
    EXPECT_TRUE(src.video->closed());
  }
}

TEST(RecordingPipeline, TickPeriodFollowsTheFrameRate) {
  EXPECT_EQ(video_tick_period_ns(30), 33333333);
  EXPECT_EQ(video_tick_period_ns(1), 1000000000);
}

}  // namespace
}  // namespace zx

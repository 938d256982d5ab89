// A recording pipeline: carries the audio and video of one capture
// subscription into one encoder (a file or a stream). Threads: the pipeline
// thread (supervisor: forwards media, drives the worker's video clock, reports
// the bit rate, decides how the pipeline ended), the encoder worker, the
// output's writer.
#pragma once

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/expected.hpp"
#include "media/background_activity.hpp"
#include "media/encoder_worker.hpp"
#include "media/output_states.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zx {
class App;

// What a pipeline reads: the audio and video receivers of one capture
// subscription. Closing a channel from the pipeline's side tells the capture
// that this subscriber is gone.
struct PipelineSource {
  ChannelPtr<media::AudioChunkPtr> audio;
  ChannelPtr<media::CapturedFramePtr> video;
};

inline constexpr const char* kPipelineStartTimeout =
    "Pipeline initialization timed out (15s): ffmpeg or the capture device is not responding";

class RecordingPipeline : public CaptureOutput {
 public:
  struct Options {
    media::EncoderConfig config;
    // Present for streams: kilobits written each second. Its presence makes
    // the pipeline's kind "rtmp"; else "rec".
    ChannelPtr<double> bitrate;
    PipelineSource source;
    App* app = nullptr;  // events only when present
    std::shared_ptr<Clock> clock;  // time-outs and the worker's clock; the system clock when null
    media::EncoderFactory factory;  // the real encoder when empty
    std::shared_ptr<ActivityHold> activity;  // given back when the pipeline ends by itself
    // Counts each picture the encoder, behind, let a newer one replace.
    std::shared_ptr<std::atomic<std::uint64_t>> drop_counter{};
    // Set when the pipeline ends by itself (a failure), before the event.
    std::shared_ptr<std::atomic<bool>> ended_by_itself{};
    // Counts, in milliseconds, the sound dropped because the encoder did
    // not take it in time (see kAudioWaitLimit).
    std::shared_ptr<std::atomic<std::uint64_t>> audio_drop_ms{};
    // Counts each distinct picture the encoder took (see WorkerParams).
    std::shared_ptr<std::atomic<std::uint64_t>> picture_counter{};
  };

  // Starts the pipeline and waits (at most 15 s) until its encoder is ready.
  static Expected<std::unique_ptr<RecordingPipeline>> start(Options opts);

  // Sends the stop request and waits at most 30 s for the pipeline to end.
  // True when it ended within the limit (the file is finished). A pipeline
  // whose stop gave up reports its end itself: a recording
  // "recording-finished" {kind, path}, a stream "stream-ended" {kind}, or
  // "pipeline_error" when it could not be finished.
  bool stop();
  // The lifecycle's stop (media/capture_output.hpp): the stop request, then a
  // wait until the encoder worker has ended (its file is finished) and the
  // pipeline with it. The first wait that gives up (a bound above zero) makes
  // a recording report its file's end itself, as stop() does.
  void request_stop() override;
  bool wait_ended(Clock& clock, Clock::duration bound) override;
  // Once finished: why the pipeline failed (it ended by itself, or a
  // recording's file could not be finished after a stop); nullopt when it
  // ended as asked.
  std::optional<std::string> failure() const override;
  // True once the pipeline has ended (by a stop or by itself).
  bool finished() const;
  // Sends the stop request (once) and waits without a limit until the
  // encoder worker has ended: its file is finished.
  void wait_file_finished();

  // Dropping the handle without stop ends the pipeline as a dropped request.
  ~RecordingPipeline() override;

  // The pipeline's share of the display-awake activity (may be null).
  std::shared_ptr<ActivityHold> activity() const;
  // Keeps `v` (the owner's capture subscription) alive as long as the handle.
  void keep(std::shared_ptr<void> v) { kept_ = std::move(v); }

  struct Shared;

 private:
  explicit RecordingPipeline(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
  std::shared_ptr<void> kept_;
  void gave_up();
  std::atomic<bool> stop_sent_{false};
  std::atomic<bool> waited_{false};
  std::atomic<bool> gave_up_{false};
};


// The most sound that waits for an encoder that does not take it (stalled,
// or far behind): older sound beyond this is dropped and counted, so memory
// stays bounded however long the stall.
inline constexpr std::chrono::milliseconds kAudioWaitLimit{5000};

// Period of the video tick in nanoseconds (1 s / fps, integer division).
std::int64_t video_tick_period_ns(std::uint32_t fps);

}  // namespace zx

// Commands that start and stop the recording pipeline and the in-process
// RTMP/RTMPS stream of the program output.
#pragma once

#include "common/named_thread.hpp"
#include "core/command.hpp"
#include "media/pipeline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zx {

// A running stream: its pipeline and the thread ("zx-bitrate") that turns
// the pipeline's once-a-second kilobit counts into "stream_bitrate" events.
// Dropping it ends the forwarder and the pipeline and waits for both.
class StreamingPipeline : public CaptureOutput {
 public:
  StreamingPipeline(std::unique_ptr<RecordingPipeline> p, ChannelPtr<double> bitrate, App* app);
  ~StreamingPipeline() override;
  RecordingPipeline& pipeline() { return *pipeline_; }

  void request_stop() override { pipeline_->request_stop(); }
  bool wait_ended(Clock& clock, Clock::duration bound) override { return pipeline_->wait_ended(clock, bound); }
  std::optional<std::string> failure() const override { return pipeline_->failure(); }

 private:
  std::unique_ptr<RecordingPipeline> pipeline_;
  ChannelPtr<double> bitrate_;
  NamedThread forwarder_;
};

// The stream as seen by the recording start: present while a stream runs.
class AttachedStream {
 public:
  explicit AttachedStream(std::weak_ptr<StreamingPipeline> s) : stream(std::move(s)) {}
  std::weak_ptr<StreamingPipeline> stream;
};

// Never filled: a recording is never joined to the stream.
class JoinedRecording {};

// The stream URL: `rtmp_url` with trailing "/" removed, then "/" and the key
// (an empty key leaves `rtmp_url` as it is).
std::string stream_url(const std::string& rtmp_url, const std::string& key);

// What is wrong with a stream address: a control character, a scheme other
// than rtmp:// or rtmps://, no host, a malformed host or a port that is no
// number from 1 to 65535. nullopt for a well-formed address. The texts never
// repeat the address (it may carry a key).
std::optional<std::string> stream_address_problem(const std::string& address);
// The port number `digits_text` (decimal digits only) outside 1 to 65535:
// "Stream address port <text> is out of range (1 to 65535)"; nullopt inside.
std::optional<std::string> stream_port_range_problem(std::string_view digits_text);
// What is wrong with a stream key: a control character. nullopt otherwise.
std::optional<std::string> stream_key_problem(const std::string& key);

// The answer of a recording stop that waited its bound while the file is
// still being written; "recording-finished" {kind, path} or "pipeline_error"
// follows once the file has ended.
inline constexpr const char* kRecordingStillFinishing =
    "Recording is still finishing: the file is being completed in the background, and you will be told when it is "
    "saved.";
// The answer of a stream stop that waited its bound while the connection is
// still closing; "stream-ended" {kind} or "pipeline_error" follows once it
// has ended.
inline constexpr const char* kStreamStillEnding = "Streaming is still ending: the connection closes in the background.";

// Stops the recording pipeline (also used at shut-down), once it has ended:
// null; kRecordingStillFinishing; or why the recording failed (it ended by
// itself, or its file could not be finished).
CommandResult stop_pipeline_internal(App& app);
// Stops the stream (also used at shut-down): null once it has ended;
// kStreamStillEnding; "Streaming is not active." when idle.
CommandResult stop_streaming_internal(App& app);

namespace cmd {
CommandResult start_pipeline_recording(App&, const Args&);
CommandResult stop_pipeline_recording(App&, const Args&);
CommandResult start_ffmpeg_streaming(App&, const Args&);
CommandResult stop_ffmpeg_streaming(App&, const Args&);
}  // namespace cmd

}  // namespace zx

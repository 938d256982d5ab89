// Commands that start and stop the recording pipeline and the in-process
// RTMP/RTMPS stream of the program output.
#pragma once

#include "lib/command.hpp"
#include "lib/windows.hpp"
#include "media/pipeline.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zx {

// A running stream: its pipeline and the task that turns the pipeline's
// once-a-second kilobit counts into "stream_bitrate" events.
class StreamingPipeline {
 public:
  StreamingPipeline(std::unique_ptr<RecordingPipeline> p, ChannelPtr<double> bitrate, App* app);
  ~StreamingPipeline();
  RecordingPipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<RecordingPipeline> pipeline_;
  std::thread forwarder_;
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

// Where a recording wants the receiver window when there are several
// displays: the largest 16:9 rectangle of the first display not marked
// primary (else the first display) at that display's origin; 1920 x 1080
// and no position without a display. Logical points.
struct RecordingReceiverTarget {
  double width = 1920;
  double height = 1080;
  std::optional<std::pair<double, double>> position;
  bool operator==(const RecordingReceiverTarget&) const = default;
};
RecordingReceiverTarget recording_receiver_target(const std::vector<DisplayRecord>& displays);

// True when the receiver only needs the focus: it is in full screen, or its
// inner size (physical pixels) is the target size times the scale factor,
// each product rounded to the nearest whole pixel.
bool receiver_already_placed(bool fullscreen, std::optional<std::pair<long, long>> inner_px, double scale,
                             const RecordingReceiverTarget& target);

// Before a recording with several displays and no stream: brings the
// receiver window to the target display at the target size and waits for
// the window system (app.clock()). Window and display errors are ignored.
void prepare_receiver_for_recording(App& app);

// Stops the recording pipeline (also used at shut-down). Null, or the text
// saying that the file may still be finishing.
CommandResult stop_pipeline_internal(App& app);
// Stops the stream (also used at shut-down); "Streaming is not active." when idle.
CommandResult stop_streaming_internal(App& app);

namespace cmd {
CommandResult start_pipeline_recording(App&, const Args&);
CommandResult stop_pipeline_recording(App&, const Args&);
CommandResult start_ffmpeg_streaming(App&, const Args&);
CommandResult stop_ffmpeg_streaming(App&, const Args&);
}  // namespace cmd

}  // namespace zx

// Camera streaming through the ffmpeg program: the camera's JPEG pictures
// are fed to an ffmpeg child on its standard input, which encodes H.264
// (libx264, constant bit rate), adds silent stereo audio and sends FLV to an
// rtmp:// or rtmps:// address.
//
// Ownership: one stream at a time. The thread "rtmp-writer" owns the feed;
// the child is owned by the running stream and killed and reaped by whoever
// ends it (stop, a new start, the idle time-out, its own death). A start
// that fails leaves nothing running.
//
// Secrets: the address carries the stream key. It reaches the child as one
// argument and never a log line: the child runs with -loglevel error and
// every line it prints is masked before it is logged.
#pragma once

#include "common/expected.hpp"
#include "media/states.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zx {

// The picture rate of a camera as the ffmpeg program reads it: whole rates
// as they are ("30"), NTSC rates exactly ("30000/1001"), others to the
// millisecond; 0 or less (unknown) gives the application's 30.
std::string camera_rate_text(double fps);

// The ffmpeg arguments for streaming to `url` at `bitrate` (an FFmpeg rate
// such as "4500k") pictures that come at `fps` a second, or the reason they
// cannot be built: "Unsupported stream address: only rtmp:// and rtmps:// are
// accepted" or "Invalid bitrate: {}". The pictures reach the program
// without time stamps: it stamps them on arrival and sends a constant rate
// of `fps` (a late picture repeats, an early one is dropped).
Expected<std::vector<std::string>> camera_stream_args(const std::string& url, const std::string& bitrate,
                                                      double fps = 0);

// `text` with every occurrence of `url` and of its key (what follows the
// address's last "/") replaced by a mask.
std::string mask_stream_secret(std::string text, const std::string& url);

class CameraStreamer {
 public:
  struct Options {
    HubPtr<JpegFrame> frames;
    std::string ffmpeg = "ffmpeg";
    // No camera picture for this long ends the stream.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // The stream ended by itself ("idle", "exited", "camera_ended"); not
    // called for a stop or a replacing start. Runs on the writer thread.
    std::function<void(const std::string& reason)> on_end;
    // The camera's picture rate when a stream starts (0: unknown).
    std::function<double()> picture_rate;
  };

  explicit CameraStreamer(Options options);
  // Ends a running stream (child killed and reaped, threads joined).
  ~CameraStreamer();

  // Ends what runs, then starts the child and its writer.
  Expected<void> start(const std::string& url, const std::string& bitrate);
  // Ends what runs; nothing to do when idle.
  void stop();

  // For tests: the running child's process id (0: none).
  long child_pid();

 private:
  struct Run;
  void stop_locked();

  Options opt_;
  std::mutex mu_;  // serialises start and stop
  std::shared_ptr<Run> run_;
};

// The shared state of camera streaming: the streamer, created on first use.
struct CameraStreamState {
  std::mutex mu;
  std::shared_ptr<CameraStreamer> streamer;  // under mu
};

class App;
namespace camera {
// The application's streamer (created on first use, with the ffmpeg program
// beside the executable and the status event "native-streaming-status").
std::shared_ptr<CameraStreamer> streamer(App& app);
}  // namespace camera

}  // namespace zx

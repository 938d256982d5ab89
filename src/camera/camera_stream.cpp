/*
 * Feeds camera pictures to an ffmpeg child that streams them to an RTMP address. A start ends the
 * previous stream, checks the address and rate, launches the child and starts two threads: one
 * writes each received picture to the child's input, the other logs its error output with the
 * address masked. The mutex is held through a whole start or stop, joins included, so two streams
 * never overlap. The writer closes the input and reaps the child however its loop ends, and
 * reports the end only when no stop was asked for.
 */
#include "camera/camera_stream.hpp"

#include "camera/camera_input.hpp"
#include "common/named_thread.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"
#include "core/app.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>

namespace zx {

namespace {

constexpr std::string_view kPrefix = "[CameraStream]";

// Only `s` is lowered, so `p` must already be lower case.
bool starts_with_ci(const std::string& s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

std::string camera_rate_text(double fps) {
  // The negated comparison also catches NaN, which fails every ordering test.
  if (!(fps > 0) || !std::isfinite(fps)) return "30";
  const double whole = std::round(fps);
  if (std::abs(fps - whole) < 0.001) return std::to_string(static_cast<long long>(whole));
  // For 29.97: the nearest whole rate, 30, is 0.03 away, so it is not taken above; 29.97 * 1.001
  // rounds to 30, and 30000/1001 = 29.97003 is within 0.001, giving "30000/1001". A rate of 7.5
  // matches neither and becomes "7.500".
  const double ntsc = std::round(fps * 1.001);
  if (std::abs(fps - ntsc * 1000 / 1001) < 0.001) return std::to_string(static_cast<long long>(ntsc) * 1000) + "/1001";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", fps);
  return buf;
}

Expected<std::vector<std::string>> camera_stream_args(const std::string& url, const std::string& bitrate,
                                                      double fps) {
  const bool scheme_ok = starts_with_ci(url, "rtmp://") || starts_with_ci(url, "rtmps://");
  bool clean = true;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) clean = false;
  const std::size_t host_at = url.find("://") + 3;
  if (!scheme_ok || !clean || host_at >= url.size())
    return Unexpected{"Unsupported stream address: only rtmp:// and rtmps:// are accepted"};
  // The rate is repeated as the CBR bounds, so it must be a plain FFmpeg rate.
  static const std::regex rate(R"(^[0-9]+(\.[0-9]+)?[kKmM]?$)");
  if (!std::regex_match(bitrate, rate)) return Unexpected{"Invalid bitrate: " + bitrate};
  // Without -framerate the JPEG reader takes 25 a second, and the output
  // keeps at most 25 of the camera's pictures a second.
  const std::string pictures = camera_rate_text(fps);
  // Order matters: ffmpeg applies options to the next input or output named after them. The silent
  // audio source never ends, so -shortest is what lets the output finish when the pictures do. At
  // 30 pictures a second, -g 60 puts key frames at most two seconds apart.
  return std::vector<std::string>{
      "-hide_banner", "-loglevel", "error",
      "-use_wallclock_as_timestamps", "1",
      "-f", "mjpeg", "-framerate", pictures, "-i", "pipe:0",
      "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000",
      "-fps_mode", "cfr", "-r", pictures,
      "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
      "-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
      "-x264-params", "nal-hrd=cbr",
      "-profile:v", "main", "-bf", "0", "-pix_fmt", "yuv420p", "-g", "60",
      "-c:a", "aac", "-b:a", "192k",
      "-shortest", "-f", "flv", url};
}

std::string mask_stream_secret(std::string text, const std::string& url) {
  auto replace_all = [&](const std::string& what, const std::string& with) {
    if (what.empty()) return;
    // The search resumes behind the inserted text. For an address ending in "/", the mask is the
    // address plus "***", which contains the address again and would otherwise be replaced
    // forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  };
  const std::size_t slash = url.rfind('/');
  const std::size_t host_at = url.find("://");
  std::string masked_url = url;
  std::string key;
  if (slash != std::string::npos && host_at != std::string::npos && slash > host_at + 2) {
    key = url.substr(slash + 1);
    masked_url = url.substr(0, slash + 1) + "***";
  }
  replace_all(url, masked_url);
  // A shorter key is masked only within the whole address, since alone it could match ordinary
  // text.
  if (key.size() >= 4) replace_all(key, "***");
  return text;
}

// What one stream needs. Both threads use it through a plain pointer, so they must be joined
// before the last owner lets go.
struct CameraStreamer::Run {
  Process child;
  std::atomic<bool> stop{false};
  NamedThread writer;
  NamedThread log;
  explicit Run(Process p) : child(std::move(p)) {}
};

CameraStreamer::CameraStreamer(Options options) : opt_(std::move(options)) {}

CameraStreamer::~CameraStreamer() { stop(); }

void CameraStreamer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
}

// Call with mu_ held. The flag is set before the kill so that the writer, whose write then fails,
// sees a requested stop and does not call on_end.
void CameraStreamer::stop_locked() {
  auto run = std::move(run_);
  if (!run) return;
  run->stop.store(true);
  run->child.kill();     // a write blocked on a full pipe fails with EPIPE
  run->writer.join();    // it closes the input and reaps the child
  run->log.join();       // the child's stderr ends with it
}

long CameraStreamer::child_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_ ? static_cast<long>(run_->child.pid()) : 0;
}

Expected<void> CameraStreamer::start(const std::string& url, const std::string& bitrate) {
  std::lock_guard<std::mutex> lock(mu_);
  // This comes before the arguments are checked, so a refused address or bitrate also ends the
  // stream that was running.
  stop_locked();
  const double fps = opt_.picture_rate ? opt_.picture_rate() : 0;
  auto args = camera_stream_args(url, bitrate, fps);
  if (!args) return Unexpected{args.error()};
  log_line(kPrefix, "streaming the camera at " + camera_rate_text(fps) + " pictures a second" +
                        (fps > 0 ? "" : " (the camera's rate is unknown)"));
  ProcessLaunch how;
  how.program = opt_.ffmpeg;
  how.args = std::move(*args);
  how.in = Stdio::Pipe;
  how.out = Stdio::Null;
  how.err = Stdio::Pipe;  // masked before it reaches the log
  auto child = Process::start(how);
  if (!child) return Unexpected{"FFmpeg failed to start: " + child.error()};
  auto run = std::make_shared<Run>(std::move(*child));
  Run* r = run.get();
  // Subscribed before the child is handed over: no picture is missed.
  std::shared_ptr<BroadcastHub<JpegFrame>::Receiver> rx = opt_.frames->subscribe(LagPolicy::Skip);
  try {
    // Reading on until the pipe ends also keeps a talkative child from blocking on a full pipe.
    r->log = NamedThread("rtmp-ffmpeg-log", [r, url] {
      PipeReader* err = r->child.stderr_pipe();
      while (auto line = err->read_line(4096)) log_line(kPrefix, mask_stream_secret(*line, url));
    });
    r->writer = NamedThread("rtmp-writer", [this, r, rx] {
      const auto idle = opt_.idle_timeout;
      auto last = std::chrono::steady_clock::now();
      std::string reason;
      while (!r->stop.load()) {
        // The short wait bounds how long a stop, the idle limit or the child's death goes
        // unnoticed while no pictures come.
        auto got = rx->recv_for(std::chrono::milliseconds(100));
        if (got.status == RecvStatus::Item && got.item && *got.item) {
          const auto& jpeg = **got.item;
          if (!r->child.stdin_write(jpeg.data(), jpeg.size())) {
            reason = "exited";
            break;
          }
          last = std::chrono::steady_clock::now();
          continue;
        }
        if (got.status == RecvStatus::Closed) {
          reason = "camera_ended";
          break;
        }
        // Reached on a time-out, a lag report or an empty picture; none of these renews `last`,
        // only a completed write does.
        if (std::chrono::steady_clock::now() - last >= idle) {
          reason = "idle";
          break;
        }
        if (r->child.try_wait()) {
          reason = "exited";
          break;
        }
      }
      r->child.close_stdin();
      r->child.kill();
      (void)r->child.wait();
      if (!r->stop.load() && !reason.empty()) {
        log_line(kPrefix, "the camera stream ended by itself: " + reason);
        // Runs on the writer thread, which start and stop join under mu_, so the callback must not
        // call either of them.
        if (opt_.on_end) opt_.on_end(reason);
      }
    });
  } catch (const std::system_error& e) {
    // If the second thread could not be created, the first is already reading; killing the child
    // ends its input. No writer ran to reap the child, so that is done here.
    run->stop.store(true);
    run->child.kill();
    run->writer.join();
    run->log.join();
    (void)run->child.wait();
    return Unexpected{std::string(e.what())};
  }
  // Stored only once both threads run. It stays set after a stream ends by itself, until the next
  // start or stop joins the threads.
  run_ = std::move(run);
  return {};
}

namespace camera {

std::shared_ptr<CameraStreamer> streamer(App& app) {
  auto st = app.state<CameraStreamState>();
  std::lock_guard<std::mutex> lock(st->mu);
  if (!st->streamer) {
    CameraStreamer::Options o;
    o.frames = app.state<CameraState>()->frames;
    o.ffmpeg = bundled_ffmpeg_tool("ffmpeg");
    App* a = &app;  // the application outlives its states
    // Looked up at each stream start, so a capture set later is found. The lock covers only the
    // pointer copy, not the rate query.
    o.picture_rate = [a] {
      auto camera = a->state<CameraState>();
      std::shared_ptr<CameraCapture> capture;
      {
        std::lock_guard<std::mutex> lock(camera->mu);
        capture = camera->capture;
      }
      return capture ? capture->picture_rate() : 0.0;
    };
    o.on_end = [a](const std::string& reason) {
      a->emit("native-streaming-status", json{{"state", "ended"}, {"reason", reason}});
    };
    st->streamer = std::make_shared<CameraStreamer>(std::move(o));
  }
  return st->streamer;
}

}  // namespace camera

}  // namespace zx

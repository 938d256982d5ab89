/*
 * Runs one camera at a time and sends its JPEG pictures to a shared broadcast, from the host's
 * native session or, when that will not start, from an ffmpeg child read on a thread of its own. A
 * start stops the old source, joins its thread, looks the device up afresh and only then tries the
 * two sources in turn. `mu_` orders these calls, while `child_mu` covers the child process that
 * the reading thread and a stop both touch. The `stop` and `finished` flags carry the state
 * between them without a lock.
 */
#include "camera/camera_input.hpp"

#include "camera/jpeg_cutter.hpp"
#include "common/named_thread.hpp"
#include "common/process.hpp"
#include "common/tools.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"

#include <turbojpeg.h>

#include <atomic>

namespace zx {

namespace {

void say(const std::string& line) { log_line("[Camera]", line); }

std::mutex g_host_mu;
std::shared_ptr<CameraHost> g_host;

constexpr std::size_t kReadBlock = 256 * 1024;

}  // namespace

void set_default_camera_host(std::shared_ptr<CameraHost> host) {
  std::lock_guard<std::mutex> lock(g_host_mu);
  g_host = std::move(host);
}

std::shared_ptr<CameraHost> default_camera_host() {
  std::lock_guard<std::mutex> lock(g_host_mu);
  return g_host;
}

std::optional<CameraDevice> choose_camera(const std::vector<CameraDevice>& devices, std::uint32_t index,
                                          const std::optional<std::string>& name) {
  // A non-empty name that matches no device gives nullopt; the index is not tried in its place, so
  // another camera is never opened silently.
  if (name && !name->empty()) {
    for (const auto& d : devices) {
      if (d.name == *name) return d;
    }
    return std::nullopt;
  }
  for (const auto& d : devices) {
    if (d.index == index) return d;
  }
  return std::nullopt;
}

std::vector<std::string> camera_fallback_args(const std::string& device_path) {
  // Options before `-i` apply to the input and those after it to the output, so their order
  // matters. The scale's -2 keeps the aspect ratio with an even width.
  return {"-fflags", "+nobuffer", "-flags", "low_delay", "-max_delay", "0", "-probesize", "32",
          "-analyzeduration", "0", "-thread_queue_size", "4", "-use_wallclock_as_timestamps", "1",
          "-f", "v4l2", "-framerate", std::to_string(kFallbackFps), "-i", device_path, "-vf", "scale=-2:720", "-vsync", "0",
          "-vcodec", "mjpeg", "-q:v", "5", "-flush_packets", "1", "-f", "image2pipe", "-"};
}

// Null when the compressor cannot be set up or fails, so callers test the result before sending
// it.
JpegFrame black_camera_picture() {
  constexpr int w = 1280, h = 720;
  tjhandle tj = tjInitCompress();
  if (!tj) return nullptr;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3, 0);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  JpegFrame jpeg;
  // With `out` null the library allocates the buffer, hence the copy into a vector and the tjFree
  // below.
  if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 50, 0) == 0) {
    jpeg = std::make_shared<const std::vector<std::uint8_t>>(out, out + size);
  }
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// ---------------------------------------------------------------- fallback thread

struct CameraCapture::Fallback {
  std::atomic<bool> stop{false};
  std::mutex child_mu;
  std::optional<Process> child;  // under child_mu
  long pid = 0;                  // under child_mu
  std::atomic<bool> finished{false};
  // Declared last so that it is destroyed, and thereby joined, first, while the flags, mutex and
  // child its body uses still exist.
  NamedThread thread;

  // Kills the child: the reader sees the end of its output at once.
  void request_stop() {
    // The flag is set before the lock is taken. Either this call finds the recorded child and
    // kills it, or the thread records the child later and sees the flag in its own check under the
    // same mutex.
    stop.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(child_mu);
    if (child) child->kill();
  }
};

namespace {

// Body of the fallback thread: starts ffmpeg, publishes the child for request_stop, forwards
// images until the output ends or a stop comes, then reaps the child. If ffmpeg does not start, it
// returns without sending any picture.
void fallback_main(CameraCapture::Options& opt, std::atomic<bool>& stop, std::mutex& child_mu,
                   std::optional<Process>& child, long& pid, const std::string& path) {
  ProcessLaunch launch;
  launch.program = opt.ffmpeg;
  launch.args = camera_fallback_args(path);
  launch.in = Stdio::Null;
  launch.out = Stdio::Pipe;
  launch.err = Stdio::Inherit;
  auto started = Process::start(launch);
  if (!started) return;
  PipeReader* out = started->stdout_pipe();
  {
    std::lock_guard<std::mutex> lock(child_mu);
    child.emplace(std::move(*started));
    pid = child->pid();
    // A stop that came before the child was recorded.
    if (stop.load(std::memory_order_acquire)) child->kill();
  }

  // One cutter serves the whole run, because a read can end in the middle of an image.
  JpegCutter cutter;
  std::vector<std::uint8_t> block(kReadBlock);
  const HubPtr<JpegFrame>& hub = opt.frames;
  while (out && !stop.load(std::memory_order_acquire)) {
    // Reads without holding `child_mu`; otherwise a stop could not take the lock to kill the child
    // while this call is blocked.
    auto n = out->read_some(block.data(), block.size());
    if (!n || *n == 0) break;
    cutter.feed(block.data(), *n, [&](std::vector<std::uint8_t> image) {
      hub->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(image)));
    });
  }

  {
    std::lock_guard<std::mutex> lock(child_mu);
    // Reached also when the output ended by itself. Reaping and clearing under the lock means
    // request_stop finds either a child not yet reaped or none, so it cannot signal a reused
    // process id.
    if (child) {
      child->kill();
      (void)child->wait();
      child.reset();
    }
    pid = 0;
  }
  // Consumers show black instead of the last picture.
  if (auto black = black_camera_picture()) hub->send(std::move(black));
}

}  // namespace

// ---------------------------------------------------------------- camera input

CameraCapture::CameraCapture(Options options) : opt_(std::move(options)) {}

// The thread uses `opt_` through `this`, so it must be joined before the members go. The stop
// comes first, since the join would otherwise wait for ffmpeg to end by itself.
CameraCapture::~CameraCapture() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
  fallback_.reset();  // joins
}

Expected<std::vector<CameraDevice>> CameraCapture::list() {
  if (!opt_.host) return Unexpected{std::string("Failed to get camera list: no camera support in this build")};
  auto devices = opt_.host->list_devices();
  if (!devices) return Unexpected{"Failed to get camera list: " + devices.error()};
  return devices;
}

// The caller holds `mu_`. Both sources are told to stop without asking which one runs; the thread
// is not joined, so `fallback_` stays set until the next start or the destructor.
void CameraCapture::stop_locked() {
  if (opt_.host) opt_.host->stop();
  if (fallback_) fallback_->request_stop();
}

void CameraCapture::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
}

void CameraCapture::start(const CameraStartArgs& args) {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
  // The old thread ends at once (its child is dead): joined here, so its
  // black picture comes before the new camera's first.
  fallback_.reset();

  const std::string device_text = args.device_name ? *args.device_name : std::to_string(args.device_index);
  if (!opt_.host) {
    say("no camera support in this build: " + device_text);
    return;
  }
  auto devices = opt_.host->list_devices();
  if (!devices) {
    say("camera list failed: " + devices.error());
    return;
  }
  auto device = choose_camera(*devices, args.device_index, args.device_name);
  if (!device) {
    say("camera not found: " + device_text);
    return;
  }

  // Only the native session receives this rate; the fallback asks for kFallbackFps whatever the
  // page wanted.
  const double fps = args.target_fps.value_or(0);
  if (opt_.host->start(*device, fps, std::make_shared<CameraSink>(opt_.frames))) return;

  auto fb = std::make_unique<Fallback>();
  // The thread keeps this plain pointer. It stays valid when `fb` moves into `fallback_`, as only
  // the ownership moves, and the join precedes the object's destruction.
  Fallback* raw = fb.get();
  try {
    fb->thread = NamedThread("camera-ffmpeg", [this, raw, device_text, path = device->path] {
      set_thread_priority_user_initiated();
      // An exception leaving a thread's body would terminate the whole process.
      try {
        fallback_main(opt_, raw->stop, raw->child_mu, raw->child, raw->pid, path);
      } catch (...) {
        say("★ FFmpeg capture thread panicked — camera input has silently stopped: " + device_text);
        // Runs on the fallback thread, which start and the destructor join while holding `mu_`; a
        // handler that called back into a method taking `mu_` could deadlock.
        if (opt_.on_crash) opt_.on_crash(device_text);
      }
      // Set after a failure too, so picture_rate stops reporting the fallback's 30.
      raw->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    say(std::string("camera thread could not start: ") + e.what());
    return;
  }
  fallback_ = std::move(fb);
}

double CameraCapture::picture_rate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fallback_ && !fallback_->finished.load(std::memory_order_acquire)) return kFallbackFps;
  return opt_.host ? opt_.host->session_fps() : 0;
}

double CameraCapture::detect_fps(const std::string& name) {
  if (!opt_.host) return 0;
  auto devices = opt_.host->list_devices();
  if (!devices) return 0;
  for (const auto& d : *devices) {
    if (d.name == name) return opt_.host->detect_fps(d);
  }
  return 0;
}

long CameraCapture::fallback_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fallback_) return 0;
  // Lock order is `mu_`, then `child_mu`, as in stop_locked.
  std::lock_guard<std::mutex> child(fallback_->child_mu);
  return fallback_->pid;
}

bool CameraCapture::fallback_running() {
  std::lock_guard<std::mutex> lock(mu_);
  return fallback_ && !fallback_->finished.load(std::memory_order_acquire);
}

namespace camera {

void install(App& app) {
  auto st = app.state<CameraState>();
  CameraCapture::Options o;
  o.frames = st->frames;
  // The host is read once here, so set_default_camera_host has to run before this; a host set
  // later does not reach this capture.
  o.host = default_camera_host();
  o.ffmpeg = bundled_ffmpeg_tool("ffmpeg");
  // The handler holds `app` by reference, so the App must outlive the capture.
  o.on_crash = [&app](const std::string& device) { app.emit("camera-thread-crashed", json{{"device", device}}); };
  auto capture = std::make_shared<CameraCapture>(std::move(o));
  std::lock_guard<std::mutex> lock(st->mu);
  st->capture = capture;
  st->control = capture;
}

}  // namespace camera

}  // namespace zx

/*
 * Runs the current receiver on its own thread and keeps it in NdiState. start_receive ends the
 * previous receiver and the camera control, then starts run_recv, which cycles through search,
 * connection, capture and retry until its stop flag is set. Accepted pictures pass from the
 * runtime's buffer through rgb_from_bgra_rows and encode_jpeg_rgb to the camera's hub. The lock
 * recv_mu covers only the swap of the stored receiver, not the join that follows.
 */
#include "ndi/receive.hpp"

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "media/states.hpp"
#include "ndi/states.hpp"

#include <turbojpeg.h>

#include <cstring>
#include <system_error>

namespace zx::ndi {

namespace {

constexpr auto kSearchWindow = std::chrono::seconds(5);
constexpr std::uint32_t kSearchWaitMs = 500;
constexpr std::uint32_t kCaptureWaitMs = 100;
constexpr auto kStallLimit = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::seconds(2);
constexpr auto kPauseStep = std::chrono::milliseconds(100);

// Lets at least `d` pass on `clock` since `start`: a runtime that answers
// before its time-out (or a fake) does not turn a wait into a busy loop,
// and an injected clock moves as the real waits would.
void wait_out(Clock& clock, Clock::time_point start, Clock::duration d) {
  // A call that returns 30 ms into a 100 ms wait sleeps the other 70; one that used its full time
  // does not sleep.
  const auto now = clock.now();
  if (now < start + d) clock.sleep_for(start + d - now);
}

}  // namespace

// Has to pass before rgb_from_bgra_rows runs, since that function checks nothing and a wrong size
// or stride would make it read outside the buffer. A 1920-pixel row needs a stride of at least
// 7680; zero and negative strides fail.
bool valid_picture_shape(int width, int height, int stride) {
  return width >= 1 && width <= kMaxPictureSide && height >= 1 && height <= kMaxPictureSide && stride > 0 &&
         static_cast<std::int64_t>(stride) >= 4 * static_cast<std::int64_t>(width);
}

std::vector<std::uint8_t> rgb_from_bgra_rows(const std::uint8_t* src, int width, int height, int stride) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
  for (int y = 0; y < height; ++y) {
    // Source rows advance by stride and output rows by width * 3, which skips padding: at width 2
    // and stride 12, row 1 is read from byte 12 and written from byte 6.
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    for (int x = 0; x < width; ++x) {
      o[3 * x] = row[4 * x + 2];
      o[3 * x + 1] = row[4 * x + 1];
      o[3 * x + 2] = row[4 * x];
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_jpeg_rgb(const std::vector<std::uint8_t>& rgb, int width, int height,
                                          int quality) {
  std::vector<std::uint8_t> out;
  tjhandle tj = tjInitCompress();
  if (!tj) return out;
  // A null buffer makes TurboJPEG allocate the output itself, so it is given back with tjFree,
  // after a failure too. The pitch of 0 below means tightly packed rows.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, quality, TJFLAG_FASTDCT) ==
      0) {
    out.assign(buf, buf + size);
  }
  if (buf) tjFree(buf);
  tjDestroy(tj);
  return out;
}

void emit_status(const Emit& emit, const std::string& source, const std::string& state) {
  if (emit) emit("ndi-recv-status", json{{"source", source}, {"state", state}});
}

void run_recv(const Runtime& rt, const std::string& source, const std::atomic<bool>& stop, const JpegHub& frames,
              const Emit& emit, Clock& clock) {
  const Functions& f = rt.fn();
  FindCreate find_settings;
  find_settings.show_local_sources = true;
  while (!stop.load()) {
    emit_status(emit, source, "searching");
    bool found = false;
    if (FindHandle finder = f.find_create_v2(&find_settings); !finder) {
      log_line("[NDI Recv]", "finder create failed");
    } else {
      std::string name, url;
      bool has_url = false;
      const auto window_end = clock.now() + kSearchWindow;
      while (!stop.load() && clock.now() < window_end && !found) {
        const auto round = clock.now();
        f.find_wait_for_sources(finder, kSearchWaitMs);
        std::uint32_t count = 0;
        const Source* list = f.find_get_current_sources(finder, &count);
        for (std::uint32_t i = 0; list && i < count; ++i) {
          if (!list[i].name) continue;
          // list_sources passes names through the same utf8_lossy, so a name chosen there compares
          // equal here. The raw bytes are kept for connecting, and both strings are copied because
          // the list belongs to the finder, which is destroyed before the capture loop.
          if (utf8_lossy(list[i].name) == source) {
            name = list[i].name;
            has_url = list[i].url_address != nullptr;
            if (has_url) url = list[i].url_address;
            found = true;
            break;
          }
        }
        if (!found) wait_out(clock, round, std::chrono::milliseconds(kSearchWaitMs));
      }
      if (found && !stop.load()) {
        RecvCreateV3 settings;
        settings.source.name = name.c_str();
        settings.source.url_address = has_url ? url.c_str() : nullptr;
        settings.color_format = kColorFormatBgrxBgra;
        settings.bandwidth = kBandwidthHighest;
        settings.allow_video_fields = false;
        settings.name = kReceiverName;
        RecvHandle recv = f.recv_create_v3(&settings);
        f.find_destroy(finder);
        if (!recv) {
          log_line("[NDI Recv]", "recv_create failed for " + source);
          found = false;
        } else {
          log_line("[NDI Recv]", "Connected: " + source);
          emit_status(emit, source, "connected");
          // Counting from the connection gives a source that never sends a picture the same 5 s
          // limit.
          auto last_picture = clock.now();
          while (!stop.load()) {
            VideoFrameV2 video{};  // every field zero but the format: the runtime fills it
            video.frame_format = 0;
            const auto call = clock.now();
            const int type = f.recv_capture_v3(recv, &video, nullptr, nullptr, kCaptureWaitMs);
            if (type == kFrameTypeVideo && video.data) {
              // Set before the shape check, so malformed pictures still count as activity and do
              // not cause a stall reconnect.
              last_picture = clock.now();
              const int w = video.xres, h = video.yres, stride = video.line_stride_bytes;
              if (!valid_picture_shape(w, h, stride)) {
                log_line("[NDI Recv]", "異常なフレーム形状を検知し破棄: " + source + " w=" + std::to_string(w) +
                                           " h=" + std::to_string(h) + " stride=" + std::to_string(stride));
                f.recv_free_video_v2(recv, &video);
                continue;
              }
              auto rgb = rgb_from_bgra_rows(video.data, w, h, stride);
              // The RGB copy is complete, so the runtime gets its buffer back before encoding
              // starts. The rejected shape above frees its picture too; a path that skipped this
              // would leak one buffer per picture.
              f.recv_free_video_v2(recv, &video);
              auto jpeg = encode_jpeg_rgb(rgb, w, h, kJpegQuality);
              if (!jpeg.empty() && frames) {
                frames->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg)));
              }
              continue;
            }
            if (type == kFrameTypeError) {
              log_line("[NDI Recv]", "SDK reported connection error, reconnecting: " + source);
              emit_status(emit, source, "error");
              break;
            }
            if (clock.now() - last_picture > kStallLimit) {
              log_line("[NDI Recv]", "no frames for 5s, reconnecting: " + source);
              emit_status(emit, source, "stalled");
              break;
            }
            // Type 0 means that nothing arrived. Other results go straight to the next capture, so
            // queued data is drained without delay.
            if (type == 0) wait_out(clock, call, std::chrono::milliseconds(kCaptureWaitMs));
          }
          f.recv_destroy(recv);
          continue;  // a fresh search at once
        }
      } else {
        f.find_destroy(finder);
      }
    }
    // Not found (or the finder or the receiver could not be made).
    if (stop.load()) break;
    log_line("[NDI Recv]", "Source not found: " + source + " (retrying in 2s)");
    emit_status(emit, source, "not_found");
    // Sleeping in 100 ms steps lets a stop be noticed during the pause instead of after the full 2
    // s.
    const auto pause_end = clock.now() + kRetryPause;
    while (!stop.load() && clock.now() < pause_end) clock.sleep_for(kPauseStep);
  }
  // An exception skips this line; the thread body in start_receive then reports "crashed" instead.
  emit_status(emit, source, "stopped");
  log_line("[NDI Recv]", "Thread exiting: " + source);
}

std::vector<std::string> list_sources(Runtime* rt) {
  std::vector<std::string> names;
  if (!initialize_once(rt)) return names;
  FindCreate settings;
  settings.show_local_sources = true;
  FindHandle finder = rt->fn().find_create_v2(&settings);
  if (!finder) return names;
  rt->fn().find_wait_for_sources(finder, 2000);
  std::uint32_t count = 0;
  const Source* list = rt->fn().find_get_current_sources(finder, &count);
  // Names are copied out before find_destroy, which ends the list's lifetime; entries without a
  // name are left out.
  for (std::uint32_t i = 0; list && i < count; ++i) {
    if (list[i].name) names.push_back(utf8_lossy(list[i].name));
  }
  rt->fn().find_destroy(finder);
  return names;
}

// ---- The running receiver ----

class Receiver {
 public:
  // Runs again after an explicit shutdown, and also when the thread could not be created, so
  // NamedThread::join has to accept a thread that is not joinable.
  ~Receiver() { shutdown(); }
  void shutdown() {
    stop->store(true);
    thread.join();
  }
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  NamedThread thread;
};

bool is_receive_active(const NdiState& state) { return state.receive_active(); }

void stop_receive_internal(App& app) {
  auto st = app.state<NdiState>();
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard<std::mutex> lock(st->recv_mu);
    // Taking the receiver out under the lock gives it to one caller; a second stop finds null and
    // returns without waiting for this join.
    r = std::move(st->receiver);
  }
  if (r) r->shutdown();
}

CommandResult start_receive(App& app, const std::string& source) {
  auto st = app.state<NdiState>();
  auto rt = st->runtime_or_process();
  // Checked first, so a failed initialisation leaves a running receiver and the camera as they
  // were.
  if (!initialize_once(rt.get())) return CommandResult::Err("NDI SDK initialization failed");
  stop_receive_internal(app);
  auto camera = app.state<CameraState>();
  std::shared_ptr<CameraControl> control;
  {
    std::lock_guard<std::mutex> lock(camera->mu);
    // Copied out so that stop() runs without the camera lock, while the shared_ptr keeps the
    // control alive.
    control = camera->control;
  }
  if (control) control->stop();

  auto r = std::make_shared<Receiver>();
  // emit and clock point into the App, so the thread must be joined before the App goes. The
  // captured rt keeps the library loaded while the thread uses its functions.
  Emit emit = [&app](const std::string& e, const json& p) { app.emit(e, p); };
  Clock* clock = &app.clock();
  try {
    r->thread = NamedThread("ndi-recv", [rt, source, stop = r->stop, frames = camera->frames, emit, clock] {
      try {
        run_recv(*rt, source, *stop, frames, emit, *clock);
      } catch (...) {
        log_line("[NDI Recv]", "★ Thread panicked — NDI receive has silently stopped: " + source);
        emit_status(emit, source, "crashed");
      }
    });
  } catch (const std::system_error& e) {
    return CommandResult::Err(e.what());
  }
  std::shared_ptr<Receiver> overtaken;
  {
    std::lock_guard<std::mutex> lock(st->recv_mu);
    // Two starts can both pass the stop above before either stores its receiver. The later one
    // takes the earlier one out here and shuts it down, so one remains.
    overtaken = std::exchange(st->receiver, r);
  }
  if (overtaken) overtaken->shutdown();
  log_line("[NDI]", "Receive started: " + source);
  return CommandResult::Ok();
}

}  // namespace zx::ndi

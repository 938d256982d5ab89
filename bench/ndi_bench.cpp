// NDI send of a 1920x1080 receiver at 30 frames per second with audio, to
// the fake NDI runtime, through the real send path: the receiver's
// transparent capture (X11 engine, un-premultiplied BGRA pictures) feeding
// the forwarder and the send thread, and the shared capture (X11 engine and
// PulseAudio) whose audio the bridge passes on. Prints the CPU per delivered
// frame spent on capture, conversion and hand-off, the frames and audio
// delivered and the frames missed. Beside it, in the same run: the shared
// capture of the same window with one plain subscriber that only takes its
// pictures (what one capture of the receiver costs on its own), and the
// outside peer: no NDI sender exists on Debian, so the `ffmpeg` program sends
// the same pictures and sound as raw video (x11grab of the window, PulseAudio,
// NUT over a local TCP socket that this program reads and discards), measured
// in steady state (its CPU from its 30th picture to its last).
//
// Needs DISPLAY (an X server with Composite and a 32-bit visual,
// 1920x1080) and a PulseAudio server with a source named "testsine" (as
// scripts/services starts them). ZEMLOX_BENCH_SECONDS overrides the 30 s.
#include "app/startup.hpp"
#include "capture_engine/engine.hpp"
#include "core/app.hpp"
#include "media/alpha_feed.hpp"
#include "media/capture.hpp"
#include "media/states.hpp"
#include "native/pulse_audio.hpp"
#include "ndi/fake_ndi.hpp"
#include "ndi/send.hpp"
#include "ndi/states.hpp"
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace std::chrono;
using namespace zx;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;

double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The receiver: a window of the 32-bit visual, as the application's
// transparent receiver, owned by this process (_NET_WM_PID: only our own
// receiver is filmed). Its picture changes every frame: a transparent
// background, a half-transparent lower third, and an opaque box moving over
// them; painted by a thread whose CPU is not counted.
class Window {
 public:
  bool open() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return false;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (s->width_in_pixels < kW || s->height_in_pixels < kH) return false;
    xcb_visualid_t visual = 0;
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem && !visual; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          visual = v.data->visual_id;
          break;
        }
      }
    }
    if (!visual) return false;
    const xcb_colormap_t cmap = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, cmap, s->root, visual);
    id_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0, 0, cmap};  // background, border, colormap
    xcb_create_window(c_, 32, id_, s->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
    const std::string title = "Zemlox Receiver (ndi bench)";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const char pid_name[] = "_NET_WM_PID";
    if (auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof pid_name - 1, pid_name), nullptr)) {
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    std::free(xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
    xcb_composite_redirect_window(c_, id_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, id_, 0, nullptr);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
    painter_ = std::thread([this] {
      auto next = steady_clock::now();
      const xcb_rectangle_t third{0, kH - 280, kW, 200};
      for (std::uint32_t n = 0; !stop_.load(); ++n) {
        fill(0x00000000, last_);
        fill(0x80202040, third);  // premultiplied, as the server holds it
        last_ = {static_cast<std::int16_t>((n * 16) % (kW - 320)), static_cast<std::int16_t>((n * 9) % (kH - 180)),
                 320, 180};
        fill(0xFF000000 | (0xffffff - n % 255), last_);
        xcb_flush(c_);
        next += microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
    return true;
  }
  double painter_cpu() {
    clockid_t id;
    timespec ts{};
    if (!painter_.joinable() || pthread_getcpuclockid(painter_.native_handle(), &id) != 0 ||
        clock_gettime(id, &ts) != 0) {
      return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  ~Window() {
    stop_ = true;
    if (painter_.joinable()) painter_.join();
    if (c_) xcb_disconnect(c_);
  }

 private:
  void fill(std::uint32_t color, const xcb_rectangle_t& r) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &color);
    xcb_poly_fill_rectangle(c_, id_, gc_, 1, &r);
  }
  xcb_connection_t* c_ = nullptr;

 public:
  xcb_window_t id() const { return id_; }

 private:
  xcb_window_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_rectangle_t last_{0, 0, 1, 1};
  std::thread painter_;
  std::atomic<bool> stop_{false};
};

}  // namespace

int main() {
  std::cout << std::unitbuf << std::fixed;
  int seconds = 30;
  if (const char* s = std::getenv("ZEMLOX_BENCH_SECONDS")) seconds = std::max(5, std::atoi(s));
  if (!std::getenv("DISPLAY")) {
    std::cerr << "DISPLAY is not set: run under the test services (an X server and PulseAudio)\n";
    return 1;
  }
  setenv("PULSE_SOURCE", "testsine", 0);
  Window window;
  if (!window.open()) {
    std::cerr << "cannot open a 1920x1080 window of the 32-bit visual\n";
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(300));

  const auto root = std::filesystem::temp_directory_path() / ("zemlox-ndi-bench-" + std::to_string(getpid()));
  AppPaths paths;
  paths.data_dir = root / "data";
  paths.cache_dir = root / "cache";
  paths.temp_dir = root / "tmp";
  std::filesystem::create_directories(paths.temp_dir);
  auto main_thread = std::make_shared<QueueMainThread>();
  int status = 0;
  {
    App app(main_thread, paths, 2, 4);
    create_and_register_states(app.states());
    auto capture = app.state<SharedCaptureState>();
    auto engine = std::make_shared<caplet::XcbCaptureEngine>();
    capture->set_platform(
        MediaPlatform{engine, std::make_shared<native::PulseAudioHost>("zemlox-ndi-bench"), nullptr, nullptr});
    // The pictures come from the receiver's transparent capture, on the same engine.
    app.state<AlphaCaptureState>()->set_engine(engine);
    app.state<AudioMixerState>()->mic_enabled->store(true);
    auto rt = ndi::Runtime::open(ZEMLOX_FAKE_NDI);
    auto* fake = rt ? reinterpret_cast<test::FakeNdi* (*)()>(::dlsym(rt->handle(), "fake_ndi_state"))() : nullptr;
    if (!fake) {
      std::cerr << "the fake NDI runtime did not load\n";
      return 1;
    }
    fake->reset();
    fake->verify = false;  // the runtime's own work is not ours to count
    app.state<NdiState>()->runtime = rt;

    std::cout << "ndi bench: 1920x1080 receiver window @ " << kFps << " fps + PulseAudio 'testsine', " << seconds
              << " s, send to the fake NDI runtime, " << std::thread::hardware_concurrency() << " cores\n";

    // ---- NDI send ----
    const double paint0 = window.painter_cpu();
    auto r = ndi::start_send(app);
    if (!r.ok) {
      std::cerr << "ndi start: " << r.error << "\n";
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(1000));
    int v0, v1;
    std::uint64_t a0, a1;
    {
      std::lock_guard<std::mutex> lock(fake->mu);
      v0 = fake->video_count;
      a0 = fake->audio_frames;
    }
    const double cpu0 = process_cpu(), p0 = window.painter_cpu();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = process_cpu(), p1 = window.painter_cpu();
    const double wall = duration<double>(steady_clock::now() - t0).count();
    {
      std::lock_guard<std::mutex> lock(fake->mu);
      v1 = fake->video_count;
      a1 = fake->audio_frames;
    }
    ndi::stop_send_internal(app);
    (void)paint0;
    const int frames = v1 - v0;
    const int expected = static_cast<int>(wall * kFps + 0.5);
    const double ndi_ms = (cpu1 - cpu0 - (p1 - p0)) * 1000.0 / std::max(1, frames);
    std::printf("  ndi send:      %d frames delivered of %d expected (%d missed), audio %.2f s of %.2f s\n", frames,
                expected, std::max(0, expected - frames), static_cast<double>(a1 - a0) / 48000.0, wall);
    std::printf("  ndi send:      %.2f ms CPU per frame (capture, conversion, hand-off; target < 3 ms)\n", ndi_ms);

    // ---- Peer: the capture alone, one subscriber taking its pictures ----
    CaptureRequest req;
    req.fps = kFps;
    req.use_audio_input = true;
    req.window_title = "Receiver";
    req.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
    auto sub = capture->subscribe(req);
    if (!sub) {
      std::cerr << "capture: " << sub.error() << "\n";
      status = 1;
    } else {
      std::atomic<bool> stop{false};
      std::atomic<int> pictures{0};
      std::thread reader([&] {
        while (!stop) {
          if (sub->video.recv_for(milliseconds(50))) ++pictures;
          while (sub->audio.try_recv()) {
          }
        }
      });
      std::this_thread::sleep_for(milliseconds(1000));
      const int c0 = pictures.load();
      const double q0 = process_cpu(), pp0 = window.painter_cpu();
      const auto s0 = steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double q1 = process_cpu(), pp1 = window.painter_cpu();
      const double wall2 = duration<double>(steady_clock::now() - s0).count();
      const int got = pictures.load() - c0;
      stop = true;
      reader.join();
      sub->audio = {};
      sub->video = {};
      capture->unsubscribe();
      std::printf("  capture alone: %d frames of %d expected, %.2f ms CPU per frame\n", got,
                  static_cast<int>(wall2 * kFps + 0.5), (q1 - q0 - (pp1 - pp0)) * 1000.0 / std::max(1, got));
    }
    app.shutdown();

    // ---- Outside peer: ffmpeg sending the same pictures and sound as raw
    // video over a local socket ----
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::cerr << "no local socket for the peer\n";
      status = 1;
    } else {
      std::atomic<std::uint64_t> received{0};
      std::thread drain([&] {
        const int c = ::accept(ls, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(1 << 20);
        for (;;) {
          const ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          received += static_cast<std::uint64_t>(n);
        }
        ::close(c);
      });
      const std::string display = std::getenv("DISPLAY");
      const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
      const bench::PeerRun peer = bench::run_peer(
          {"ffmpeg", "-hide_banner", "-nostdin", "-stats_period", "0.1", "-thread_queue_size", "64", "-f", "x11grab",
           "-draw_mouse", "0", "-framerate", std::to_string(kFps), "-window_id", std::to_string(window.id()), "-i",
           display, "-thread_queue_size", "1024", "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i",
           std::getenv("PULSE_SOURCE"), "-t", std::to_string(seconds + 2), "-map", "0:v", "-map", "1:a", "-c:v",
           "rawvideo", "-c:a", "pcm_f32le", "-f", "nut", url},
          (root / "peer.log").string());
      ::shutdown(ls, SHUT_RDWR);
      ::close(ls);
      drain.join();
      std::printf("  ffmpeg peer:   %ld frames in steady state, %.2f ms CPU per frame (x11grab + pulse, raw video "
                  "and float audio in NUT over local TCP, %.0f MiB received)\n",
                  peer.steady_frames, peer.steady_ms_per_frame(), static_cast<double>(received.load()) / 1048576.0);
      if (peer.status != 0) std::printf("  ffmpeg exited with %d: %s\n", peer.status, peer.log.substr(0, 300).c_str());
      if (peer.steady_ms_per_frame() > 0) {
        std::printf("  ratio ndi send / ffmpeg peer: %.2f (CPU per frame); load average %s\n",
                    ndi_ms / peer.steady_ms_per_frame(), bench::load_average().c_str());
      }
    }
  }
  std::filesystem::remove_all(root);
  return status;
}

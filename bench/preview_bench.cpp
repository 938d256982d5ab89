// The master preview of a 1920x1080 receiver captured at 30 frames per
// second: CPU per second of the whole preview (capture, throttle, scale,
// JPEG) and the encode time of one picture, beside the same 960x540 JPEG
// stream made by the ffmpeg program (x11grab, scale, mjpeg) on the same
// window in the same run. Starts its own Xvfb when DISPLAY is not set.
#include "app/startup.hpp"
#include "capture_engine/engine.hpp"
#include "core/app.hpp"
#include "core/main_thread.hpp"
#include "media/capture.hpp"
#include "media/master_preview.hpp"
#include "media/states.hpp"

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

pid_t g_xvfb = -1;

std::string start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  g_xvfb = fork();
  if (g_xvfb == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "+extension", "Composite",
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string n;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') n += c;
  close(fds[0]);
  return n.empty() ? "" : ":" + n;
}

struct Window {
  xcb_connection_t* c = nullptr;
  xcb_window_t id = 0;
};

// A 1920x1080 window with detailed content (the JPEG cost depends on it).
Window make_window() {
  Window w;
  w.c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(w.c)).data;
  w.id = xcb_generate_id(w.c);
  const std::uint32_t values[] = {0};
  xcb_create_window(w.c, XCB_COPY_FROM_PARENT, w.id, s->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, values);
  const char title[] = "Zemlox-QTV Receiver (preview bench)";
  xcb_change_property(w.c, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
  xcb_map_window(w.c, w.id);
  const xcb_gcontext_t gc = xcb_generate_id(w.c);
  xcb_create_gc(w.c, gc, w.id, 0, nullptr);
  std::vector<std::uint32_t> row(1920 * 30);
  for (int y0 = 0; y0 < 1080; y0 += 30) {
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 1920; ++x) {
        const int yy = y0 + y;
        row[y * 1920 + x] = static_cast<std::uint32_t>(((x / 8 + yy / 8) % 2 ? 0xd0d0d0 : 0x202060) ^
                                                       ((x * 131 + yy * 17) & 0x1f1f1f));
      }
    xcb_put_image(w.c, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, gc, 1920, 30, 0, static_cast<std::int16_t>(y0), 0, 24,
                  static_cast<std::uint32_t>(row.size() * 4), reinterpret_cast<const std::uint8_t*>(row.data()));
  }
  std::free(xcb_get_input_focus_reply(w.c, xcb_get_input_focus(w.c), nullptr));
  return w;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  long pictures = 0;
  double cpu_pct = 0;      // CPU seconds per wall second, in percent
  double ms_per_picture = 0;
};

Figures run_ffmpeg(const std::string& display, std::uint32_t id, double seconds) {
  Figures f;
  const std::string log =
      (std::filesystem::temp_directory_path() / ("zx-preview-bench-" + std::to_string(getpid()) + ".log")).string();
  const auto t0 = steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string win = std::to_string(id), dur = std::to_string(seconds);
    if (!freopen(log.c_str(), "w", stderr)) _exit(126);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
           "-window_id", win.c_str(), "-i", display.c_str(), "-t", dur.c_str(), "-vf", "fps=15,scale=960:540",
           "-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", "6", "-f", "image2pipe", "-y", "/dev/null",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  const double wall = duration<double>(steady_clock::now() - t0).count();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  const auto pos = text.rfind("frame=");
  if (pos != std::string::npos) f.pictures = std::strtol(text.c_str() + pos + 6, nullptr, 10);
  const double cpu = cpu_seconds(r);
  f.cpu_pct = 100.0 * cpu / wall;
  f.ms_per_picture = f.pictures ? 1000.0 * cpu / static_cast<double>(f.pictures) : 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) {
    display = start_xvfb();
    if (display.empty()) {
      std::fprintf(stderr, "no X server: set DISPLAY or install Xvfb\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  Window win = make_window();
  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  std::printf("master preview of a 1920x1080 window on %s captured at 30 fps, %.0f s per run\n", display.c_str(),
              seconds);

  // Encode time of one picture: a captured 1080p picture, encoded again and again.
  {
    zx::CaptureOptions o;
    o.fps = 1000;
    o.source = zx::CaptureSource{zx::CaptureSource::Kind::Window, win.id, "", win.id};
    auto built = engine->build(o);
    if (!built.capturer || !built.capturer->start_capture().ok()) {
      std::fprintf(stderr, "capture failed\n");
      return 1;
    }
    auto frame = built.capturer->get_next_frame();
    if (!frame || !frame->data) {
      std::fprintf(stderr, "no picture\n");
      return 1;
    }
    zx::PreviewJpegEncoder enc;
    std::vector<double> ms, fallback_ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 60; ++i) {
      const auto t = steady_clock::now();
      auto jpeg = enc.encode(frame->data->data(), frame->data->size(), frame->width, frame->height);
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      if (jpeg) bytes = jpeg->size();
    }
    for (int i = 0; i < 20; ++i) {
      const auto t = steady_clock::now();
      (void)zx::encode_bgra_to_jpeg(frame->data->data(), frame->data->size(), frame->width, frame->height);
      fallback_ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    }
    std::printf("encode time per picture (1920x1080 -> 960x540 JPEG, %zu bytes): median %.2f ms "
                "(fallback encoder %.2f ms)\n",
                bytes, median(ms), median(fallback_ms));
  }

  // The master preview itself, as the page command starts it.
  Figures ours;
  {
    auto main = std::make_shared<zx::QueueMainThread>();
    zx::AppPaths paths;
    paths.data_dir = paths.cache_dir = paths.temp_dir = std::filesystem::temp_directory_path();
    zx::App app(main, paths, 2, 4);
    zx::create_and_register_states(app.states());
    app.state<zx::SharedCaptureState>()->set_platform(zx::MediaPlatform{engine, nullptr, nullptr});
    auto rx = app.state<zx::MasterPreviewState>()->frames->subscribe(zx::LagPolicy::Skip);
    auto started = zx::master_preview::start(app);
    if (!started.ok()) {
      std::fprintf(stderr, "preview failed: %s\n", started.error().c_str());
      return 1;
    }
    // The capture looks for its window after half a second.
    if (rx->recv_for(std::chrono::seconds(5)).status != zx::RecvStatus::Item) {
      std::fprintf(stderr, "no preview picture\n");
      return 1;
    }
    const double cpu0 = process_cpu();
    const auto t0 = steady_clock::now();
    while (duration<double>(steady_clock::now() - t0).count() < seconds) {
      auto r = rx->recv_for(milliseconds(500));
      if (r.status == zx::RecvStatus::Item) ++ours.pictures;
    }
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = process_cpu() - cpu0;
    ours.cpu_pct = 100.0 * cpu / wall;
    ours.ms_per_picture = ours.pictures ? 1000.0 * cpu / static_cast<double>(ours.pictures) : 0;
    zx::master_preview::stop(app);
    app.shutdown();
  }
  const Figures peer = run_ffmpeg(display, win.id, seconds);

  std::printf("%-22s %10s %12s %16s\n", "who", "pictures", "cpu %/s", "cpu ms/picture");
  std::printf("%-22s %10ld %12.1f %16.2f\n", "master preview", ours.pictures, ours.cpu_pct, ours.ms_per_picture);
  std::printf("%-22s %10ld %12.1f %16.2f\n", "ffmpeg x11grab+mjpeg", peer.pictures, peer.cpu_pct,
              peer.ms_per_picture);

  xcb_disconnect(win.c);
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
  return 0;
}

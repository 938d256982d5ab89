// The master preview of a 1920x1080 receiver captured at 30 frames per
// second, the window repainted 30 times a second by an outside client (the
// whole window, then a moving box): CPU per JPEG picture of the whole preview
// (capture, throttle, scale, JPEG), beside the same 960x540 JPEG stream made
// by the ffmpeg program (x11grab, fps=15, scale, mjpeg) on the same window in
// the same run, in steady state (its CPU from its 30th picture to its last,
// start-up left out). Also the encode time of one picture. Starts its own
// Xvfb when DISPLAY is unset. Argument: seconds per run (10).
#include "app/startup.hpp"
#include "capture_engine/engine.hpp"
#include "core/app.hpp"
#include "core/main_thread.hpp"
#include "media/capture.hpp"
#include "media/master_preview.hpp"
#include "media/states.hpp"
#include "bench_support.hpp"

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
using namespace bench;

namespace {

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

// The master preview as the page command starts it, for `seconds`, from one
// second after its first picture.
Figures run_ours(const std::shared_ptr<caplet::XcbCaptureEngine>& engine, double seconds) {
  Figures ours;
  auto main = std::make_shared<zx::QueueMainThread>();
  zx::AppPaths paths;
  paths.data_dir = paths.cache_dir = paths.temp_dir = std::filesystem::temp_directory_path();
  zx::App app(main, paths, 2, 4);
  zx::create_and_register_states(app.states());
  app.state<zx::SharedCaptureState>()->set_platform(zx::MediaPlatform{engine, nullptr, nullptr, nullptr});
  auto rx = app.state<zx::MasterPreviewState>()->frames->subscribe(zx::LagPolicy::Skip);
  auto started = zx::master_preview::start(app);
  if (!started.ok()) {
    std::fprintf(stderr, "preview failed: %s\n", started.error().c_str());
    return ours;
  }
  // The capture looks for its window after half a second.
  if (rx->recv_for(std::chrono::seconds(5)).status != zx::RecvStatus::Item) {
    std::fprintf(stderr, "no preview picture\n");
    return ours;
  }
  const auto warm = steady_clock::now() + milliseconds(1000);
  while (steady_clock::now() < warm) (void)rx->recv_for(milliseconds(100));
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
  return ours;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(3.0, std::atof(argv[1])) : 10.0;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  pid_t own_xvfb = -1;
  if (display.empty()) {
    display = start_xvfb(own_xvfb);
    if (display.empty()) {
      std::fprintf(stderr, "no X server: set DISPLAY or install Xvfb\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  BenchWindow win;
  if (!win.open("Zemlox-QTV Receiver (preview bench)")) {
    std::fprintf(stderr, "cannot open a 1920x1080 window on %s\n", display.c_str());
    return 1;
  }
  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  std::printf("master preview of a 1920x1080 window on %s, repainted 30 times a second by an outside client, "
              "captured at 30 fps, %.0f s per run; load average %s\n",
              display.c_str(), seconds, load_average().c_str());

  // Encode time of one picture: a captured 1080p picture, encoded again and again.
  win.paint(Paint::Whole);
  {
    zx::CaptureOptions o;
    o.fps = 1000;
    o.source = zx::CaptureSource{zx::CaptureSource::Kind::Window, win.id(), "", win.id()};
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

  std::printf("peer: ffmpeg -f x11grab -framerate 30 -vf fps=15,scale=960:540 -c:v mjpeg -q:v 6, steady state "
              "(from its 30th picture to its last)\n");
  std::printf("%-14s %-24s %10s %16s\n", "painting", "who", "pictures", "cpu ms/picture");
  for (Paint how : {Paint::Whole, Paint::Box}) {
    win.paint(how);
    const Figures ours = run_ours(engine, seconds);
    const std::string log =
        (std::filesystem::temp_directory_path() / ("zx-preview-bench-" + std::to_string(getpid()) + ".log")).string();
    const PeerRun peer =
        run_peer({"ffmpeg", "-hide_banner", "-nostdin", "-stats_period", "0.1", "-f", "x11grab", "-draw_mouse", "0",
                  "-framerate", "30", "-window_id", std::to_string(win.id()), "-i", display, "-t",
                  fixed(seconds + 2, 0), "-vf", "fps=15,scale=960:540", "-pix_fmt", "yuvj420p", "-c:v", "mjpeg",
                  "-q:v", "6", "-f", "image2pipe", "-y", "/dev/null"},
                 log);
    win.stop_painting();
    const double peer_ms = peer.steady_ms_per_frame();
    std::printf("%-14s %-24s %10ld %16.2f\n", paint_name(how), "master preview", ours.pictures, ours.ms_per_picture);
    std::printf("%-14s %-24s %10ld %16.2f\n", paint_name(how), "ffmpeg x11grab+mjpeg", peer.steady_frames, peer_ms);
    if (peer.status != 0) std::printf("  ffmpeg exited with %d: %s\n", peer.status, peer.log.substr(0, 300).c_str());
    std::printf("%-14s ratio ours / ffmpeg: %.2f (CPU per picture)\n", paint_name(how),
                peer_ms > 0 ? ours.ms_per_picture / peer_ms : -1.0);
  }
  std::printf("load average %s\n", load_average().c_str());
  if (own_xvfb > 0) {
    kill(own_xvfb, SIGTERM);
    waitpid(own_xvfb, nullptr, 0);
  }
  return 0;
}

// Capture of a 1920x1080 window: delivered frames per second, capture time
// per frame, CPU per frame and memory, at 30 and 60 frames per second, and the
// same run of the `ffmpeg` program's x11grab on the same window for comparison.
// Starts its own Xvfb when DISPLAY is not set.
#include "capture_engine/engine.hpp"
#include "media/capture.hpp"

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// CPU seconds of another process (user + system), from /proc.
double pid_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

Window make_window() {
  Window w;
  w.c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(w.c)).data;
  w.id = xcb_generate_id(w.c);
  const std::uint32_t values[] = {0};
  xcb_create_window(w.c, XCB_COPY_FROM_PARENT, w.id, s->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, values);
  const char title[] = "Zemlox-QTV Receiver (bench)";
  xcb_change_property(w.c, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
  {  // owned by this process, as a toolkit marks its windows
    auto* a = xcb_intern_atom_reply(w.c, xcb_intern_atom(w.c, 0, 11, "_NET_WM_PID"), nullptr);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    if (a) xcb_change_property(w.c, XCB_PROP_MODE_REPLACE, w.id, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(a);
  }
  xcb_map_window(w.c, w.id);
  const xcb_gcontext_t gc = xcb_generate_id(w.c);
  xcb_create_gc(w.c, gc, w.id, 0, nullptr);
  std::vector<std::uint32_t> row(1920 * 30);
  for (int y0 = 0; y0 < 1080; y0 += 30) {
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 1920; ++x) row[y * 1920 + x] = static_cast<std::uint32_t>((x * 131 + (y0 + y) * 17) & 0xffffff);
    xcb_put_image(w.c, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, gc, 1920, 30, 0, static_cast<std::int16_t>(y0), 0, 24,
                  static_cast<std::uint32_t>(row.size() * 4), reinterpret_cast<const std::uint8_t*>(row.data()));
  }
  std::free(xcb_get_input_focus_reply(w.c, xcb_get_input_focus(w.c), nullptr));
  return w;
}

duration<double> seconds_d(double s) { return duration<double>(s); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

zx::CaptureOptions options(std::uint32_t id, std::uint32_t fps) {
  zx::CaptureOptions o;
  o.fps = fps;
  o.source = zx::CaptureSource{zx::CaptureSource::Kind::Window, id, "", id};
  return o;
}

struct Figures {
  double fps = 0, cpu_pct = 0, cpu_ms_per_frame = 0, xserver_pct = 0;
  long frames = 0;
};

Figures run_ours(caplet::XcbCaptureEngine& engine, std::uint32_t id, std::uint32_t fps, double seconds) {
  auto built = engine.build(options(id, fps));
  Figures f;
  if (!built.capturer) return f;
  built.capturer->start_capture();
  const double cpu0 = process_cpu();
  const double x0 = g_xvfb > 0 ? pid_cpu(g_xvfb) : 0;
  const auto t0 = steady_clock::now();
  while (duration<double>(steady_clock::now() - t0).count() < seconds) {
    auto frame = built.capturer->get_next_frame();
    if (!frame) break;
    ++f.frames;
  }
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double cpu = process_cpu() - cpu0;
  f.fps = static_cast<double>(f.frames) / wall;
  f.cpu_pct = 100.0 * cpu / wall;
  f.cpu_ms_per_frame = f.frames ? 1000.0 * cpu / static_cast<double>(f.frames) : 0;
  if (g_xvfb > 0) f.xserver_pct = 100.0 * (pid_cpu(g_xvfb) - x0) / wall;
  built.capturer->stop_capture();
  return f;
}

Figures run_x11grab(const std::string& display, std::uint32_t id, std::uint32_t fps, double seconds) {
  Figures f;
  const std::string log = "/tmp/zx-capture-bench-" + std::to_string(getpid()) + ".log";
  const double x0 = g_xvfb > 0 ? pid_cpu(g_xvfb) : 0;
  const auto t0 = steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string rate = std::to_string(fps), win = std::to_string(id), dur = std::to_string(seconds);
    if (!freopen(log.c_str(), "w", stderr)) _exit(126);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
           rate.c_str(), "-window_id", win.c_str(), "-i", display.c_str(), "-t", dur.c_str(), "-c:v", "copy", "-f",
           "rawvideo", "-y", "/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  const double wall = duration<double>(steady_clock::now() - t0).count();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  // The last "frame=  N" of its progress lines.
  const auto pos = text.rfind("frame=");
  if (pos != std::string::npos) f.frames = std::strtol(text.c_str() + pos + 6, nullptr, 10);
  const double cpu = cpu_seconds(r);
  f.fps = static_cast<double>(f.frames) / seconds;
  f.cpu_pct = 100.0 * cpu / wall;
  f.cpu_ms_per_frame = f.frames ? 1000.0 * cpu / static_cast<double>(f.frames) : 0;
  if (g_xvfb > 0) f.xserver_pct = 100.0 * (pid_cpu(g_xvfb) - x0) / wall;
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
  caplet::XcbCaptureEngine engine;
  std::printf("capture of a 1920x1080 window on %s, %.0f s per run (MIT-SHM, BGRA out)\n", display.c_str(), seconds);

  // Capture time of one picture: back to back, no pacing.
  {
    auto built = engine.build(options(win.id, 100000));
    built.capturer->start_capture();
    std::vector<double> ms;
    for (int i = 0; i < 400; ++i) {
      const auto t = steady_clock::now();
      auto frame = built.capturer->get_next_frame();
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      if (!frame || frame->width != 1920 || frame->height != 1080) {
        std::fprintf(stderr, "unexpected picture\n");
        return 1;
      }
    }
    std::printf("time per captured frame: median %.3f ms, p99 %.3f ms\n", percentile(ms, 0.5), percentile(ms, 0.99));
  }

  std::printf("%-10s %4s %10s %8s %10s %12s %10s\n", "who", "fps", "delivered", "frames", "cpu %", "cpu ms/frame",
              "Xvfb cpu %");
  for (std::uint32_t fps : {30u, 60u}) {
    const Figures ours = run_ours(engine, win.id, fps, seconds);
    std::printf("%-10s %4u %10.2f %8ld %10.1f %12.3f %10s\n", "zemlox", fps, ours.fps, ours.frames, ours.cpu_pct,
                ours.cpu_ms_per_frame, g_xvfb > 0 ? std::to_string(ours.xserver_pct).substr(0, 5).c_str() : "-");
    const Figures peer = run_x11grab(display, win.id, fps, seconds);
    std::printf("%-10s %4u %10.2f %8ld %10.1f %12.3f %10s\n", "x11grab", fps, peer.fps, peer.frames, peer.cpu_pct,
                peer.cpu_ms_per_frame, g_xvfb > 0 ? std::to_string(peer.xserver_pct).substr(0, 5).c_str() : "-");
  }
  // The whole shared capture: video thread, fan-out, two subscribers that
  // read every picture, one of them counting its misses.
  auto engine_ptr = std::make_shared<caplet::XcbCaptureEngine>();
  for (std::uint32_t fps : {30u, 60u}) {
    zx::SharedCaptureState state(zx::MediaPlatform{engine_ptr, nullptr, nullptr});
    zx::CaptureRequest req;
    req.fps = fps;
    req.window_title = "Receiver (bench)";
    auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
    req.drop_counter = drops;
    auto a = state.subscribe(req);
    auto b = state.subscribe(req);
    if (!a || !b) {
      std::fprintf(stderr, "subscribe failed\n");
      return 1;
    }
    // The video thread waits 500 ms before looking for a titled window.
    if (!a->video.recv_for(seconds_d(5))) {
      std::fprintf(stderr, "no picture from the shared capture\n");
      return 1;
    }
    std::atomic<long> got_b{0};
    std::thread tb([&] {
      while (b->video.recv()) ++got_b;
    });
    const double cpu0 = process_cpu();
    const auto t0 = steady_clock::now();
    long got_a = 0;
    drops->store(0);
    while (duration<double>(steady_clock::now() - t0).count() < seconds) {
      if (a->video.recv_for(seconds_d(1))) ++got_a;
    }
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = process_cpu() - cpu0;
    const auto missed = drops->load();
    state.unsubscribe();
    state.unsubscribe();
    tb.join();
    std::printf("shared capture at %u fps: %.2f pictures/s delivered, %lu missed by a subscriber, cpu %.1f %%, "
                "%.3f ms/picture\n",
                fps, static_cast<double>(got_a) / wall, static_cast<unsigned long>(missed), 100.0 * cpu / wall,
                got_a ? 1000.0 * cpu / static_cast<double>(got_a) : 0.0);
  }

  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  std::printf("peak resident memory of this process: %.1f MiB\n", static_cast<double>(r.ru_maxrss) / 1024.0);

  xcb_disconnect(win.c);
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
  return 0;
}

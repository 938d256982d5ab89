// What the capture benchmarks share: an X server of their own when none is
// given, a 1920x1080 window repainted 30 times a second by an outside client
// (a child process, so its CPU is never counted as the capture's), CPU of
// processes from /proc, and a peer program measured in steady state (its
// start-up left out: CPU counted from its 30th picture to its last).
#pragma once

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using namespace std::chrono;

inline double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

inline double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// CPU seconds (user + system) from the fields of a /proc stat line that
// follow the command name's closing parenthesis (whole clock ticks).
inline double stat_cpu_seconds(const std::string& after_name) {
  std::istringstream in(after_name);
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A task's time on the CPU to the nanosecond, from its schedstat; -1 when
// the kernel keeps none.
inline double schedstat_seconds(const std::string& task_dir) {
  std::ifstream f(task_dir + "/schedstat");
  double ns = -1;
  if (!(f >> ns)) return -1;
  return ns / 1e9;
}

// CPU seconds of another process; 0 when gone. The time on the CPU of each
// of its threads to the nanosecond (a run of a few hundred pictures costs
// only tens of milliseconds, where whole clock ticks would be off by a
// fifth); where the kernel keeps no schedstat, user + system from its stat
// line. Threads that ended are not counted: measure long-lived ones.
inline double pid_cpu(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    double sum = 0;
    bool any = false;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const double s = schedstat_seconds(tasks + "/" + e->d_name);
      if (s < 0) continue;
      sum += s;
      any = true;
    }
    closedir(d);
    if (any) return sum;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  return stat_cpu_seconds(s.substr(close + 2));
}

// Min / median / max of a figure over runs (all 0 for none).
struct Range {
  double min = 0, median = 0, max = 0;
};
inline Range range(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// A figure of this process's /proc status in KiB ("VmHWM:" is its peak
// resident memory); -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return -1;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The X server of `display` (":N"): the peer of a connection to it (a local
// server's socket names its process), else the process whose command line
// names the display (a server started with -displayfd does not).
inline pid_t find_xserver(const std::string& display) {
  if (xcb_connection_t* c = xcb_connect(display.c_str(), nullptr); c) {
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool known = !xcb_connection_has_error(c) &&
                       getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
    xcb_disconnect(c);
    if (known) return peer.pid;
  }
  DIR* d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmd.size();) {
      const std::size_t end = cmd.find('\0', at);
      args.push_back(cmd.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (args.empty()) continue;
    const std::string prog = args[0].substr(args[0].rfind('/') + 1);
    if (prog != "Xvfb" && prog != "Xorg" && prog != "X") continue;
    if (std::find(args.begin(), args.end(), display) != args.end()) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

// Xvfb on a free display (1920x1080, 24 bits, Composite); its pid in `pid`.
inline std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid = fork();
  if (pid == 0) {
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

// CPU seconds of each thread of this process by name (threads of one name
// summed; threads that ended are not counted).
inline std::vector<std::pair<std::string, double>> thread_cpu() {
  std::vector<std::pair<std::string, double>> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = s.substr(open + 1, close - open - 1);
    const double precise = schedstat_seconds(std::string("/proc/self/task/") + e->d_name);
    const double cpu = precise >= 0 ? precise : stat_cpu_seconds(s.substr(close + 2));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, cpu);
    } else {
      it->second += cpu;
    }
  }
  closedir(d);
  return out;
}

// How the outside client repaints the window each frame.
enum class Paint {
  Whole,  // every pixel: the next of four full pictures
  Box,    // a 320x180 box moving over a still background (about 3% of the picture)
};

inline const char* paint_name(Paint p) { return p == Paint::Whole ? "whole window" : "moving box"; }

// A 1920x1080 top-level window of this process (its _NET_WM_PID says so, as
// a toolkit's windows do), with detailed content. Depth 24: an opaque window
// drawn straight to the screen. Depth 32: a transparent window on the
// screen's RGBA visual, as the receiver is; the Composite extension keeps
// its pixels in a pixmap of its own (redirected) and the X server paints
// them onto the screen after each drawing, for every reader alike.
class BenchWindow {
 public:
  static constexpr int kW = 1920, kH = 1080;

  bool open(const std::string& title, int depth = 24) {
    depth_ = depth;
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return false;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (s->width_in_pixels < kW || s->height_in_pixels < kH || s->root_depth != 24) return false;
    id_ = xcb_generate_id(c_);
    if (depth == 32) {
      const xcb_visualid_t visual = rgba_visual(s);
      if (!visual) return false;
      cmap_ = xcb_generate_id(c_);
      xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, cmap_, s->root, visual);
      const std::uint32_t values[] = {0, 0, cmap_};
      xcb_create_window(c_, 32, id_, s->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
    } else {
      const std::uint32_t values[] = {0};
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, s->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        s->root_visual, XCB_CW_BACK_PIXEL, values);
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    if (auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr)) {
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    xcb_map_window(c_, id_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return true;
  }

  int depth() const { return depth_; }

  // Starts the outside client (a child process with a connection of its own)
  // repainting the window 30 times a second; stops the one before.
  void paint(Paint how) {
    stop_painting();
    int ready[2];
    if (pipe(ready) != 0) return;
    painter_ = fork();
    if (painter_ == 0) {
      close(ready[0]);
      run_away_from_measured_cores();
      run_painter(id_, how, depth_, ready[1]);
      _exit(0);
    }
    // Its pictures are made (on a busy machine that takes seconds, which
    // would otherwise count as the X server's work for the first side
    // measured) before the measuring starts.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c;
    if (poll(&p, 1, 60000) == 1) (void)!read(ready[0], &c, 1);
    close(ready[0]);
  }

  void stop_painting() {
    if (painter_ > 0) {
      kill(painter_, SIGTERM);
      waitpid(painter_, nullptr, 0);
      painter_ = -1;
    }
  }

  xcb_window_t id() const { return id_; }

  ~BenchWindow() {
    stop_painting();
    if (c_) {
      if (cmap_) xcb_free_colormap(c_, cmap_);
      xcb_disconnect(c_);
    }
  }

 private:
  static xcb_visualid_t rgba_visual(xcb_screen_t* s) {
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
      }
    }
    return 0;
  }

  // The painter is no part of what is measured: started pinned (taskset),
  // the bench leaves its cores to the measured pair and the painter runs
  // on the others.
  static void run_away_from_measured_cores() {
    cpu_set_t measured, rest;
    CPU_ZERO(&rest);
    if (sched_getaffinity(0, sizeof measured, &measured) != 0) return;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n && i < CPU_SETSIZE; ++i) {
      if (!CPU_ISSET(i, &measured)) CPU_SET(i, &rest);
    }
    if (CPU_COUNT(&rest) > 0) sched_setaffinity(0, sizeof rest, &rest);
  }

  // Pixel k of the four full pictures: gradients and checks shifted apart,
  // so every pixel changes from one to the next. At depth 32 premultiplied,
  // as a transparent page's pixels are: opaque checks beside half- and
  // mostly-transparent ones (never fully transparent: those would not change).
  static std::uint32_t picture_pixel(int k, int x, int y, int depth) {
    const int xx = x + k * 37;
    const std::uint32_t r = static_cast<std::uint32_t>((xx * 255 / kW + k * 50) & 255);
    const std::uint32_t g = static_cast<std::uint32_t>((y * 255 / kH + k * 30) & 255);
    const std::uint32_t b =
        static_cast<std::uint32_t>(((xx / 8 + y / 8) % 2 ? 0xd0 : 0x40) ^ (k * 17) ^ ((xx * 131 + y * 17) & 0x1f)) & 255;
    if (depth != 32) return (r << 16) | (g << 8) | b;
    static constexpr std::uint32_t kAlpha[4] = {255, 255, 128, 64};
    const std::uint32_t a = kAlpha[((xx / 64) + (y / 64) + k) % 4];
    auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (pm(r) << 16) | (pm(g) << 8) | pm(b);
  }

  // Writes a byte to `ready` once its pictures are made and the first is shown.
  static void run_painter(xcb_window_t win, Paint how, int depth, int ready) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    // Four full pictures, drawn once: gradients and checks shifted apart,
    // so every pixel changes from one to the next.
    std::vector<xcb_pixmap_t> pics;
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(kW) * 30);
    for (int k = 0; k < 4; ++k) {
      const xcb_pixmap_t p = xcb_generate_id(c);
      xcb_create_pixmap(c, static_cast<std::uint8_t>(depth), p, win, kW, kH);
      for (int y0 = 0; y0 < kH; y0 += 30) {
        for (int y = 0; y < 30; ++y) {
          for (int x = 0; x < kW; ++x) rows[static_cast<std::size_t>(y) * kW + x] = picture_pixel(k, x, y0 + y, depth);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc, kW, 30, 0, static_cast<std::int16_t>(y0), 0,
                      static_cast<std::uint8_t>(depth),
                      static_cast<std::uint32_t>(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
      }
      pics.push_back(p);
      if (how == Paint::Box) break;  // one background
    }
    xcb_copy_area(c, pics[0], win, gc, 0, 0, 0, 0, kW, kH);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const char one = 1;
    (void)!write(ready, &one, 1);
    close(ready);
    auto next = steady_clock::now();
    xcb_rectangle_t last{0, 0, 0, 0};
    for (std::uint32_t n = 1;; ++n) {
      if (how == Paint::Whole) {
        xcb_copy_area(c, pics[n % pics.size()], win, gc, 0, 0, 0, 0, kW, kH);
      } else {
        if (last.width) xcb_copy_area(c, pics[0], win, gc, last.x, last.y, last.x, last.y, last.width, last.height);
        const int bw = 320, bh = 180;
        const int px = static_cast<int>((n * 14) % (2 * (kW - bw)));
        const int py = static_cast<int>((n * 9) % (2 * (kH - bh)));
        last = xcb_rectangle_t{static_cast<std::int16_t>(px < kW - bw ? px : 2 * (kW - bw) - px),
                               static_cast<std::int16_t>(py < kH - bh ? py : 2 * (kH - bh) - py), bw, bh};
        std::uint32_t color = 0xffffffff;  // opaque at depth 32; the top byte is not looked at in 24
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &color);
        xcb_poly_fill_rectangle(c, win, gc, 1, &last);
        color = 0xff1040c0 + (n % 64);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &color);
        const xcb_rectangle_t inner{static_cast<std::int16_t>(last.x + 20), static_cast<std::int16_t>(last.y + 20),
                                    bw - 40, bh - 40};
        xcb_poly_fill_rectangle(c, win, gc, 1, &inner);
      }
      // Round trip: the drawing is done before the next frame's.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (xcb_connection_has_error(c)) return;
      next += microseconds(1000000 / 30);
      std::this_thread::sleep_until(next);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t id_ = 0;
  xcb_colormap_t cmap_ = 0;
  int depth_ = 24;
  pid_t painter_ = -1;
};

// A peer program run to its end, sampled every 100 ms: CPU from /proc and
// its picture count from the last "frame=" of its progress output.
struct PeerRun {
  int status = -1;
  long frames = 0;
  double wall = 0, cpu = 0;
  // Steady state: from its 30th picture (start-up done) to its last.
  long steady_frames = 0;
  double steady_wall = 0, steady_cpu = 0, steady_xserver_cpu = 0;
  long max_rss_kib = 0;
  std::string log;
  double steady_ms_per_frame() const { return steady_frames > 0 ? 1000.0 * steady_cpu / steady_frames : -1; }
};

inline long last_number_after(const std::string& text, const std::string& key) {
  const auto pos = text.rfind(key);
  if (pos == std::string::npos) return 0;
  return std::strtol(text.c_str() + pos + key.size(), nullptr, 10);
}

inline PeerRun run_peer(const std::vector<std::string>& args, const std::string& log_path, pid_t xserver = -1) {
  PeerRun r;
  const auto t0 = steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      dup2(fd, 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  struct Sample {
    double wall, cpu, xcpu;
    long frames;
  };
  std::vector<Sample> samples;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, WNOHANG, &ru) == 0) {
    std::ifstream in(log_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.push_back({duration<double>(steady_clock::now() - t0).count(), pid_cpu(pid), pid_cpu(xserver),
                       last_number_after(text, "frame=")});
    std::this_thread::sleep_for(milliseconds(100));
  }
  r.wall = duration<double>(steady_clock::now() - t0).count();
  r.cpu = cpu_seconds(ru);
  r.max_rss_kib = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log_path);
  r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(log_path.c_str());
  r.frames = last_number_after(r.log, "frame=");
  if (!samples.empty()) {
    const long last = samples.back().frames;
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const auto& x : samples) {
      if (!a && x.frames >= 30) a = &x;
      if (!b && x.frames >= last) b = &x;
    }
    if (a && b && b->wall > a->wall + 1) {
      r.steady_frames = b->frames - a->frames;
      r.steady_wall = b->wall - a->wall;
      r.steady_cpu = b->cpu - a->cpu;
      r.steady_xserver_cpu = b->xcpu - a->xcpu;
    }
  }
  return r;
}

inline std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

}  // namespace bench

// Records and streams (to a private local RTMP ingest) a 1920x1080 receiver
// window at 30 frames per second at once, through the real shared capture
// (X11 capture engine, PulseAudio input) and two real pipelines, and prints:
// dropped pictures (the "mainline-health" counters), encoder frames per
// second, CPU percent, resident memory, and each output's duration against
// the time from its pipeline's start to its stop. In the same run, the
// `ffmpeg` program does the same two encodes of the same window (x11grab
// plus the same PulseAudio source) with the options our encoder sets, and
// its CPU percent is printed next to ours.
//
// The window is real: a gradient with a moving box, a sweeping bar and a
// changing block counter, repainted 30 times a second by a thread of its own
// (its CPU is not counted as ours).
//
// Needs DISPLAY (an X server with Composite, 1920x1080) and a PulseAudio
// server with a source named "testsine" (as the scripts/services files start
// them).
// ZEMLOX_BENCH_SECONDS overrides the 60 s.
#include "bench_support.hpp"
#include "capture_engine/engine.hpp"
#include "media/bgra_to_yuv420.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/pipeline.hpp"
#include "media/states.hpp"
#include "native/pulse_audio.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace zx;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;
// What the output page passes: recordings at 10 Mbit/s (the file encoder's
// average rate), streams at 4.5 Mbit/s.
constexpr std::uint64_t kRecBitrate = 10000000;
// The recording's picture size: the window's, or ZEMLOX_BENCH_REC_SIZE
// ("1280x720") for a lighter recording that both sides scale down. The
// stream is always 1920x1080.
int g_rec_w = kW, g_rec_h = kH;
constexpr std::uint64_t kStreamBitrate = 4500000;
constexpr std::uint64_t kAudioBitrate = 192000;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> b{};
    std::size_t n;
    while ((n = fread(b.data(), 1, b.size(), f)) > 0) out.append(b.data(), n);
    pclose(f);
  }
  return out;
}

// One stream of an output file: its packets' time span.
struct Track {
  long packets = 0;
  double first = 0, end = 0;  // first pts and end of the last packet, s
};
struct Probe {
  double duration = -1;  // the container's duration, s
  Track video, audio;
};

Track probe_track(const fs::path& p, const char* which) {
  Track t;
  std::istringstream in(run(std::string("ffprobe -v error -select_streams ") + which +
                            " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + p.string() + "'"));
  std::string line;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    try {
      const double pts = std::stod(line.substr(0, comma));
      double dur = 0;
      if (comma != std::string::npos) {
        try {
          dur = std::stod(line.substr(comma + 1));
        } catch (...) {
        }
      }
      if (t.packets++ == 0) t.first = pts;
      t.end = std::max(t.end, pts + dur);
    } catch (...) {
    }
  }
  return t;
}

Probe probe(const fs::path& p) {
  Probe r;
  try {
    r.duration = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'"));
  } catch (...) {
  }
  r.video = probe_track(p, "v:0");
  r.audio = probe_track(p, "a:0");
  return r;
}

// "duration 60.01 s (video 0.03..60.00 s, 1800 frames; audio 0.00..60.01 s)"
std::string describe(const Probe& p) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(2) << "duration " << p.duration << " s (video " << p.video.first << ".."
    << p.video.end << " s, " << p.video.packets << " frames; audio " << p.audio.first << ".." << p.audio.end << " s)";
  return o.str();
}

double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return -1;
}

// ---- The receiver window ----

// A 1920x1080 window whose pictures change every frame: a gradient (kept in
// a server-side pixmap) with a moving box, a bar sweeping across and a row
// of blocks counting frames, like a scoreboard over a still background.
class BenchWindow {
 public:
  bool open(const std::string& title) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return false;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (s->width_in_pixels < kW || s->height_in_pixels < kH || s->root_depth != 24) return false;
    id_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, s->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    {  // owned by this process, as a toolkit marks its windows
      auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr);
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      if (a) xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    // Its own pixmap, as under a compositing manager.
    std::free(xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
    xcb_composite_redirect_window(c_, id_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, id_, 0, nullptr);
    background_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 24, background_, id_, kW, kH);
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(kW) * 30);
    for (int y0 = 0; y0 < kH; y0 += 30) {
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < kW; ++x) {
          const int yy = y0 + y;
          const std::uint32_t r = static_cast<std::uint32_t>(x * 255 / kW);
          const std::uint32_t g = static_cast<std::uint32_t>(yy * 255 / kH);
          const std::uint32_t b = static_cast<std::uint32_t>(96 + ((x / 160 + yy / 120) % 2) * 32);
          rows[static_cast<std::size_t>(y) * kW + x] = (r << 16) | (g << 8) | b;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, background_, gc_, kW, 30, 0, static_cast<std::int16_t>(y0), 0, 24,
                    static_cast<std::uint32_t>(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    xcb_map_window(c_, id_);
    xcb_copy_area(c_, background_, id_, gc_, 0, 0, 0, 0, kW, kH);
    sync();
    return true;
  }

  ~BenchWindow() {
    stop();
    if (c_) xcb_disconnect(c_);
  }

  xcb_window_t id() const { return id_; }

  // Repaints at 30 frames per second until stop().
  void start() {
    painter_ = std::thread([this] {
      auto next = steady_clock::now();
      for (std::uint32_t n = 0; !stop_.load(); ++n) {
        paint(n);
        next += microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
      }
      cpu_seconds_.store(thread_cpu());
    });
  }
  void stop() {
    stop_.store(true);
    if (painter_.joinable()) painter_.join();
  }
  // CPU seconds the painter thread has used so far (its own work in this
  // process, not counted as the capture's).
  double painter_cpu() {
    if (!painter_.joinable()) return cpu_seconds_.load();
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(painter_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void fill(std::uint32_t color, const xcb_rectangle_t& r) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &color);
    xcb_poly_fill_rectangle(c_, id_, gc_, 1, &r);
  }
  void restore(const xcb_rectangle_t& r) {
    xcb_copy_area(c_, background_, id_, gc_, r.x, r.y, r.x, r.y, r.width, r.height);
  }

  void paint(std::uint32_t n) {
    // Last frame's shapes give way to the background.
    for (const auto& r : drawn_) restore(r);
    drawn_.clear();
    // A box bouncing across the picture.
    const int bw = 320, bh = 180;
    const int px = static_cast<int>((n * 14) % (2 * (kW - bw)));
    const int py = static_cast<int>((n * 9) % (2 * (kH - bh)));
    const xcb_rectangle_t box{static_cast<std::int16_t>(px < kW - bw ? px : 2 * (kW - bw) - px),
                              static_cast<std::int16_t>(py < kH - bh ? py : 2 * (kH - bh) - py), bw, bh};
    fill(0xffffff, box);
    fill(0x1040c0, {static_cast<std::int16_t>(box.x + 20), static_cast<std::int16_t>(box.y + 20), bw - 40, bh - 40});
    drawn_.push_back(box);
    // A bar sweeping from left to right.
    const xcb_rectangle_t bar{static_cast<std::int16_t>((n * 24) % kW), 0, 24, kH};
    fill(0xe0e020, bar);
    drawn_.push_back(bar);
    // A score strip whose blocks show the frame number in binary.
    const xcb_rectangle_t strip{560, 960, 800, 80};
    fill(0x202020, strip);
    for (int bit = 0; bit < 16; ++bit) {
      if ((n >> bit) & 1) {
        fill(0x20d040, {static_cast<std::int16_t>(1310 - bit * 48), 975, 40, 50});
      }
    }
    drawn_.push_back(strip);
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t id_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t background_ = 0;
  std::vector<xcb_rectangle_t> drawn_;
  std::thread painter_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_seconds_{0};
};

// ---- The local ingest ----

struct Ingest {
  int pid = 0;
  int port = 0;
  fs::path dir;
  ~Ingest() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_ingest(Ingest& ing, const fs::path& dir) {
  std::istringstream in(run("bash -c 'source \"" + std::string(ZEMLOX_SOURCE_DIR) +
                            "/scripts/services/nginx-rtmp.sh\" && nginx_rtmp_instance \"" + dir.string() + "\"'"));
  int tport = 0;
  ing.dir = dir;
  return static_cast<bool>(in >> ing.pid >> ing.port >> tport);
}

std::string ingest_url(const Ingest& ing, const std::string& key) {
  return "rtmp://127.0.0.1:" + std::to_string(ing.port) + "/live/" + key;
}

// ---- The encoder settings, as start_pipeline_recording and
// start_ffmpeg_streaming make them ----

media::EncoderConfig recording_config(const std::string& path) {
  media::EncoderConfig c;
  c.output_url = path;
  c.video_bitrate = kRecBitrate;
  c.audio_bitrate = kAudioBitrate;
  c.width = static_cast<std::uint32_t>(g_rec_w);
  c.height = static_cast<std::uint32_t>(g_rec_h);
  c.fps = kFps;
  c.sample_rate = 48000;
  c.channels = 2;
  c.use_hevc = false;
  return c;
}

media::EncoderConfig streaming_config(const std::string& url) {
  media::EncoderConfig c = recording_config(url);
  c.video_bitrate = kStreamBitrate;
  c.width = kW;
  c.height = kH;
  return c;
}

// The file encoder's thread count, as src/media/encoder.cpp sets it.
unsigned file_encoder_threads() { return media::file_encoder_threads(); }

// ---- Our side ----

struct PipelineRun {
  std::unique_ptr<RecordingPipeline> pipeline;
  std::shared_ptr<CaptureSubscription> sub;
  steady_clock::time_point start_called, started, stop_called, stopped;
  double span() const { return duration<double>(stop_called - started).count(); }
  double start_latency() const { return duration<double>(started - start_called).count(); }
};

std::optional<std::string> start_run(SharedCaptureState& capture, const CaptureRequest& req,
                                     const media::EncoderConfig& cfg, ChannelPtr<double> bitrate, PipelineRun& out) {
  out.start_called = steady_clock::now();
  auto sub = capture.subscribe(req);
  if (!sub) return "subscribe failed: " + sub.error();
  out.sub = std::make_shared<CaptureSubscription>(std::move(*sub));
  PipelineSource src{out.sub->audio.channel(), out.sub->video.channel()};
  // Pictures the pipeline could not take count with the capture's drops.
  auto started = RecordingPipeline::start(
      {cfg, std::move(bitrate), src, nullptr, nullptr, {}, nullptr, req.drop_counter, nullptr});
  if (!started) return "pipeline start failed: " + started.error();
  out.pipeline = std::move(*started);
  out.started = steady_clock::now();
  return std::nullopt;
}

void stop_run(SharedCaptureState& capture, PipelineRun& r) {
  r.stop_called = steady_clock::now();
  r.pipeline->stop();
  r.stopped = steady_clock::now();
  r.pipeline.reset();
  r.sub.reset();
  capture.unsubscribe();
}

// ---- Single-stage figures ----

// Pictures of the window as the capture delivers them.
std::vector<std::shared_ptr<const CapturedFrame>> grab_pictures(caplet::XcbCaptureEngine& engine, std::uint32_t id,
                                                                int count) {
  CaptureOptions o;
  o.fps = kFps;
  o.source = CaptureSource{CaptureSource::Kind::Window, id, "", id};
  o.output_format = CaptureOutputFormat::Bgra;
  o.output_resolution = CaptureResolution::P1920;
  auto built = engine.build(o);
  std::vector<std::shared_ptr<const CapturedFrame>> out;
  if (!built.capturer || !built.capturer->start_capture().ok()) return out;
  while (static_cast<int>(out.size()) < count) {
    auto f = built.capturer->get_next_frame();
    if (!f) break;
    if (f->kind != EngineFrame::Kind::Bgra || f->empty_picture() || f->width != static_cast<std::uint32_t>(kW) ||
        f->height != static_cast<std::uint32_t>(kH)) {
      continue;
    }
    auto c = std::make_shared<CapturedFrame>();
    c->pixels = f->data;
    c->width = f->width;
    c->height = f->height;
    out.push_back(std::move(c));
  }
  built.capturer->stop_capture();
  return out;
}

// Frames per second of one encoder fed as fast as it takes them, and the CPU
// it used per frame.
struct Speed {
  double fps = -1, cpu_ms = -1;
};
Speed encoder_speed(const media::EncoderConfig& cfg, const std::vector<std::shared_ptr<const CapturedFrame>>& pics,
                    int n) {
  auto made = media::MediaEncoder::create(cfg);
  if (!made || pics.empty()) return {};
  auto& enc = **made;
  std::vector<float> silence(2 * 1600, 0.0f);
  const double cpu0 = process_cpu();
  const auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const auto& f = pics[static_cast<std::size_t>(i) % pics.size()];
    enc.push_video_frame(static_cast<std::int64_t>(i) * 1000000 / kFps, f->pixels->data(), f->pixels->size(), kW, kH);
    enc.push_audio_frame(static_cast<std::int64_t>(i) * 1600, silence.data(), silence.size());
  }
  enc.finalize();
  const double secs = duration<double>(steady_clock::now() - t0).count();
  return {n / secs, 1000.0 * (process_cpu() - cpu0) / n};
}

// Milliseconds of one BGRA -> YUV 4:2:0 conversion at the same size: as the
// encoder makes it (direct), or through FFmpeg's scaler (`scaler`).
double conversion_ms(const std::vector<std::shared_ptr<const CapturedFrame>>& pics, int n, bool scaler) {
  auto made = media::create_sws_context(kW, kH, kW, kH, AV_PIX_FMT_YUV420P);
  if (!std::holds_alternative<ff::SwsPtr>(made) || pics.empty()) return -1;
  auto& sws = std::get<ff::SwsPtr>(made);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kW;
  frame->height = kH;
  av_frame_get_buffer(frame, 32);
  const double cpu0 = process_cpu();
  for (int i = 0; i < n; ++i) {
    const auto& f = pics[static_cast<std::size_t>(i) % pics.size()];
    const std::uint8_t* src[4] = {f->pixels->data(), nullptr, nullptr, nullptr};
    const int stride[4] = {kW * 4, 0, 0, 0};
    if (scaler) {
      sws_scale(sws.get(), src, stride, 0, kH, frame->data, frame->linesize);
    } else {
      media::bgra_to_yuv420(f->pixels->data(), kW * 4, kW, kH,
                            media::Yuv420Planes{{frame->data[0], frame->data[1], frame->data[2]},
                                                {frame->linesize[0], frame->linesize[1], frame->linesize[2]}});
    }
  }
  const double ms = 1000.0 * (process_cpu() - cpu0) / n;
  av_frame_free(&frame);
  return ms;
}

// ---- The ffmpeg program ----

struct PeerRun {
  int status = -1;
  double wall = 0, cpu = 0;
  // CPU percent while encoding: from its first second of pictures to its
  // last picture (its PulseAudio input takes seconds to open and to close,
  // with almost no CPU).
  double steady_pct = -1, steady_wall = 0;
  // Pictures of its first output per second over that time: 30 when it
  // keeps up with the window, fewer when it falls behind.
  double steady_fps = -1;
  long max_rss_kib = 0;
  std::string log;
};

long last_stat(const std::string& log, const std::string& key);

// The 1-minute load average: other work on the machine skews the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

PeerRun run_peer(const std::vector<std::string>& args, const fs::path& log) {
  PeerRun r;
  const auto t0 = steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  int status = 0;
  rusage ru{};
  struct Sample {
    double wall, cpu;
    long frames;
  };
  std::vector<Sample> samples;
  while (wait4(pid, &status, WNOHANG, &ru) == 0) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.push_back({duration<double>(steady_clock::now() - t0).count(), bench::pid_cpu(pid), last_stat(text, "frame=")});
    std::this_thread::sleep_for(milliseconds(100));
  }
  r.wall = duration<double>(steady_clock::now() - t0).count();
  if (!samples.empty()) {
    const long last = samples.back().frames;
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const auto& x : samples) {
      if (!a && x.frames >= kFps) a = &x;
      if (!b && x.frames >= last) b = &x;
    }
    if (a && b && b->wall > a->wall + 1) {
      r.steady_wall = b->wall - a->wall;
      r.steady_pct = 100.0 * (b->cpu - a->cpu) / r.steady_wall;
      r.steady_fps = static_cast<double>(b->frames - a->frames) / r.steady_wall;
    }
  }
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// A number after `key` in the last progress line of ffmpeg's log.
long last_stat(const std::string& log, const std::string& key) {
  const auto pos = log.rfind(key);
  if (pos == std::string::npos) return 0;
  return std::strtol(log.c_str() + pos + key.size(), nullptr, 10);
}

}  // namespace

int main() {
  std::cout << std::unitbuf << std::fixed;
  av_log_set_level(AV_LOG_WARNING);  // no encoder statistics between the figures
  int seconds_to_run = 60;
  if (const char* s = std::getenv("ZEMLOX_BENCH_SECONDS")) seconds_to_run = std::max(5, std::atoi(s));
  if (const char* s = std::getenv("ZEMLOX_BENCH_REC_SIZE"); s && *s) {
    int w = 0, h = 0;
    if (std::sscanf(s, "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > kW || h > kH || w % 2 || h % 2) {
      std::cerr << "ZEMLOX_BENCH_REC_SIZE must be WIDTHxHEIGHT, even, at most 1920x1080\n";
      return 1;
    }
    g_rec_w = w;
    g_rec_h = h;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::cerr << "DISPLAY is not set: run under the test services (an X server and PulseAudio)\n";
    return 1;
  }
  // The recording's input device: the test server's sine source, also for
  // the ffmpeg program.
  setenv("PULSE_SOURCE", "testsine", 0);
  const std::string pulse_source = std::getenv("PULSE_SOURCE");

  const fs::path dir = fs::temp_directory_path() / ("zemlox-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Ingest ing;
  if (!start_ingest(ing, dir / "nginx")) {
    std::cerr << "nginx RTMP ingest could not be started\n";
    return 1;
  }
  BenchWindow window;
  if (!window.open("Zemlox Receiver (bench)")) {
    std::cerr << "cannot open a 1920x1080 window on " << display << " (needs a 1920x1080x24 screen)\n";
    return 1;
  }
  window.start();

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::cout << "record bench: 1920x1080 window @ 30 fps, " << seconds_to_run << " s a side, on " << CPU_COUNT(&cpus)
            << " of " << std::thread::hardware_concurrency() << " processors, audio from PulseAudio source '"
            << pulse_source << "'\n"
            << "settings of both sides: recording " << g_rec_w << "x" << g_rec_h << " H.264 file, libx264 veryfast, high, "
            << kRecBitrate / 1000 << " kbit/s average, no B-frames, GOP " << 2 * kFps << ", " << file_encoder_threads()
            << " threads; stream 1920x1080 libx264 veryfast, high, " << kStreamBitrate / 1000
            << " kbit/s CBR (HRD), no B-frames, GOP " << 2 * kFps << ", 3 threads, FLV to the local ingest; "
            << "AAC " << kAudioBitrate / 1000 << " kbit/s 48 kHz stereo on both; bilinear BGRA->YUV 4:2:0\n";

  // ---- Our side: the shared capture subscribed twice, as the commands do ----
  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  auto audio_host = std::make_shared<native::PulseAudioHost>("zemlox-bench");
  MainlineHealthState health;
  AudioMixerState mixer_state;
  // The microphone switched on: the input device's sound (the sine) is what
  // gets encoded, as in the ffmpeg program's run.
  mixer_state.mic_enabled->store(true);
  const std::string load_before = load_average();
  const double painter_cpu0 = window.painter_cpu();
  const double cpu0 = process_cpu();
  const auto wall0 = steady_clock::now();
  SharedCaptureState capture(MediaPlatform{engine, audio_host, nullptr, nullptr});

  CaptureRequest rec_req;
  rec_req.sample_rate = 48000;
  rec_req.fps = kFps;
  rec_req.use_audio_input = true;
  rec_req.window_title = "receiver";  // what the output page passes
  rec_req.mic_enabled = mixer_state.mic_enabled;
  rec_req.drop_counter = health.rec_drops;
  CaptureRequest str_req = rec_req;
  str_req.window_title = "Receiver";
  str_req.drop_counter = health.rtmp_drops;

  PipelineRun rec, str;
  auto bitrate = make_channel<double>(100000);
  if (auto err = start_run(capture, rec_req, recording_config((dir / "rec.mp4").string()), nullptr, rec)) {
    std::cerr << "recording: " << *err << "\n";
    return 1;
  }
  if (auto err = start_run(capture, str_req, streaming_config(ingest_url(ing, "bench")), bitrate, str)) {
    std::cerr << "stream: " << *err << "\n";
    return 1;
  }
  // The measured run: both pipelines at work. The steady figure leaves out
  // the first second and the stops.
  std::this_thread::sleep_until(str.started + seconds(1));
  const double steady_cpu0 = process_cpu() - window.painter_cpu();
  const auto steady0 = steady_clock::now();
  std::this_thread::sleep_until(str.started + seconds(seconds_to_run));
  const double steady_wall = duration<double>(steady_clock::now() - steady0).count();
  const double steady_pct = 100.0 * (process_cpu() - window.painter_cpu() - steady_cpu0) / steady_wall;
  stop_run(capture, str);
  stop_run(capture, rec);
  const double wall = duration<double>(steady_clock::now() - wall0).count();
  const double painter_cpu = window.painter_cpu() - painter_cpu0;
  const double cpu = process_cpu() - cpu0 - painter_cpu;
  const long rss_now = status_kib("VmRSS:");
  const long rss_peak = status_kib("VmHWM:");
  double kbit_sum = 0;
  int kbit_n = 0;
  while (auto k = bitrate->try_recv()) {
    kbit_sum += *k;
    ++kbit_n;
  }
  const Probe rec_p = probe(dir / "rec.mp4");
  const Probe str_p = probe(ing.dir / "rec" / "bench.flv");

  std::cout << std::setprecision(0);
  std::cout << "\n== zemlox (shared capture -> two pipelines) ==\n";
  std::cout << "dropped pictures (mainline-health): rec_drops " << health.rec_drops->load() << ", rtmp_drops "
            << health.rtmp_drops->load() << "\n";
  std::cout << std::setprecision(2);
  std::cout << "recording: " << describe(rec_p) << "\n  vs its pipeline's start to stop " << rec.span()
            << " s: diff " << std::setprecision(1) << (rec_p.duration - rec.span()) * kFps << " frames; "
            << std::setprecision(2) << rec_p.video.packets / rec.span() << " encoded frames/s; start took "
            << rec.start_latency() << " s, stop " << duration<double>(rec.stopped - rec.stop_called).count() << " s\n";
  std::cout << "stream at the ingest: " << describe(str_p) << "\n  vs its pipeline's start to stop " << str.span()
            << " s: diff " << std::setprecision(1) << (str_p.duration - str.span()) * kFps << " frames; "
            << std::setprecision(2) << str_p.video.packets / str.span() << " encoded frames/s; start took "
            << str.start_latency() << " s, stop " << duration<double>(str.stopped - str.stop_called).count()
            << " s; mean sent " << std::setprecision(0) << (kbit_n ? kbit_sum / kbit_n : 0) << " kbit/s\n";
  std::cout << std::setprecision(1) << "CPU while encoding " << steady_pct << "% of one core (over " << steady_wall
            << " s from 1 s after the start to the stop); whole run " << 100.0 * cpu / wall << "% over " << wall
            << " s (capture, conversion, both encoders, muxing; the window painter's " << 100.0 * painter_cpu / wall
            << "% left out)\n";
  std::cout << "machine load average " << load_before << " before, " << load_average() << " after\n";
  std::cout << "resident memory: " << rss_now / 1024 << " MiB after the run, peak " << rss_peak / 1024 << " MiB\n";
  const media::ConversionCounts conv_counts = media::conversion_counts();
  std::cout << "pictures converted to YUV: " << conv_counts.made << "; conversions reused (the other output of the "
            << "same size, or a repeated picture): " << conv_counts.reused << "\n";

  // ---- Where the time goes: each stage alone, on captured pictures ----
  {
    // The painter still runs: every picture is a different frame.
    auto pics = grab_pictures(*engine, window.id(), 30);
    std::cout << "\n== stages alone (" << pics.size() << " captured pictures) ==\n";
    const double conv = conversion_ms(pics, 120, false);
    const double conv_sws = conversion_ms(pics, 120, true);
    std::cout << "BGRA -> YUV 4:2:0 conversion: " << std::setprecision(2) << conv << " ms CPU per picture ("
              << std::setprecision(1) << conv * kFps / 10.0 << "% of one core at 30 fps, once for both outputs of "
              << "this size); FFmpeg's scaler for the same: " << std::setprecision(2) << conv_sws << " ms\n";
    const Speed fs_ = encoder_speed(recording_config((dir / "speed.mp4").string()), pics, 240);
    std::cout << "file encoder alone: " << fs_.fps << " frames/s, " << std::setprecision(2) << fs_.cpu_ms
              << " ms CPU per frame (" << std::setprecision(1) << fs_.cpu_ms * kFps / 10.0 << "% at 30 fps)\n";
    const Speed ss = encoder_speed(streaming_config(ingest_url(ing, "speed")), pics, 240);
    std::cout << "stream encoder alone: " << ss.fps << " frames/s, " << std::setprecision(2) << ss.cpu_ms
              << " ms CPU per frame (" << std::setprecision(1) << ss.cpu_ms * kFps / 10.0 << "% at 30 fps)\n";
  }

  // ---- The ffmpeg program: the same window, the same source, the same
  // options as src/media/encoder.cpp sets ----
  const std::string t = std::to_string(seconds_to_run);
  const std::string b = std::to_string(kStreamBitrate);
  const std::vector<std::string> common_video = {"-pix_fmt",        "yuv420p", "-color_primaries", "bt709",
                                                 "-color_trc",      "bt709",   "-colorspace",      "bt709",
                                                 "-color_range",    "tv",      "-g",               std::to_string(2 * kFps),
                                                 "-c:a",            "aac",     "-b:a",             std::to_string(kAudioBitrate),
                                                 "-ar",             "48000",   "-ac",              "2"};
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-y",
                                   "-thread_queue_size", "64", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
                                   std::to_string(kFps), "-window_id", std::to_string(window.id()), "-i", display,
                                   "-thread_queue_size", "1024", "-f", "pulse", "-sample_rate", "48000", "-channels",
                                   "2", "-i", pulse_source, "-sws_flags", "bilinear"};
  // The file: veryfast, high profile, the recording's average bit rate, no
  // B-frames, GOP of two seconds, +faststart (our file is written in
  // fragments and rewritten with its index in front at the stop).
  for (const std::string& a : {std::string("-map"), std::string("0:v"), std::string("-map"), std::string("1:a"),
                               std::string("-t"), t, std::string("-c:v"), std::string("libx264"),
                               std::string("-preset"), std::string("veryfast"), std::string("-profile:v"),
                               std::string("high"), std::string("-threads"), std::to_string(file_encoder_threads()),
                               std::string("-b:v"), std::to_string(kRecBitrate), std::string("-bf"), std::string("0")}) {
    args.push_back(a);
  }
  if (g_rec_w != kW || g_rec_h != kH) {
    args.push_back("-s");
    args.push_back(std::to_string(g_rec_w) + "x" + std::to_string(g_rec_h));
  }
  args.insert(args.end(), common_video.begin(), common_video.end());
  for (const std::string& a : {std::string("-movflags"), std::string("+faststart"), (dir / "peer.mp4").string()}) {
    args.push_back(a);
  }
  // The stream: veryfast, high profile, CBR with the HRD, no B-frames,
  // forced IDR, no scene cuts, 3 threads, FLV.
  for (const std::string& a :
       {std::string("-map"), std::string("0:v"), std::string("-map"), std::string("1:a"), std::string("-t"), t,
        std::string("-c:v"), std::string("libx264"), std::string("-preset"), std::string("veryfast"),
        std::string("-profile:v"), std::string("high"), std::string("-threads"), std::string("3"), std::string("-b:v"),
        b, std::string("-maxrate"), b, std::string("-bufsize"), std::to_string(2 * kStreamBitrate),
        std::string("-sc_threshold"), std::string("0"), std::string("-forced-idr"), std::string("1"),
        std::string("-x264-params"),
        "nal-hrd=cbr:force-cfr=1:bframes=0:rc-lookahead=20:mbtree=0:vbv-maxrate=" + std::to_string(kStreamBitrate / 1000) +
            ":vbv-bufsize=" + std::to_string(kStreamBitrate / 500)}) {
    args.push_back(a);
  }
  args.insert(args.end(), common_video.begin(), common_video.end());
  args.push_back("-f");
  args.push_back("flv");
  args.push_back(ingest_url(ing, "peer"));
  if (std::getenv("ZEMLOX_BENCH_KEEP")) {
    std::ofstream cmd(dir / "peer.cmd");
    for (const auto& a : args) cmd << "'" << a << "' ";
  }
  const std::string peer_load_before = load_average();
  const PeerRun peer = run_peer(args, dir / "peer.log");
  window.stop();
  const Probe peer_rec = probe(dir / "peer.mp4");
  const Probe peer_str = probe(ing.dir / "rec" / "peer.flv");
  std::cout << "\n== ffmpeg program (x11grab of the same window + pulse '" << pulse_source
            << "', the same two encodes) ==\n";
  if (peer.status != 0) {
    std::cout << "ffmpeg exited with status " << peer.status << ": " << peer.log.substr(0, 600) << "\n";
  }
  std::cout << "file: " << describe(peer_rec) << "\nstream at the ingest: " << describe(peer_str) << "\n(-t "
            << seconds_to_run << " s; ffmpeg's counters: dup " << last_stat(peer.log, "dup=") << ", drop "
            << last_stat(peer.log, "drop=") << ")\n";
  std::cout << std::setprecision(1) << "CPU while encoding " << peer.steady_pct << "% of one core (over "
            << peer.steady_wall << " s from its 30th picture to its last); whole run " << 100.0 * peer.cpu / peer.wall
            << "% over " << peer.wall << " s; peak resident memory " << peer.max_rss_kib / 1024 << " MiB\n";
  std::cout << "machine load average " << peer_load_before << " before, " << load_average() << " after\n";
  // ---- Real time: did each side keep up with the window? ----
  // Ours: both outputs carry a picture for every frame time of their run
  // (a late worker repeats the last picture), so keeping up shows in the
  // fresh pictures it encoded (one conversion each, shared by the outputs of
  // one size), the capture's drops, and a stop without a backlog.
  const double ours_expected = kFps * str.span();
  const double ours_fresh = static_cast<double>(conv_counts.made) / ((g_rec_w == kW && g_rec_h == kH) ? 1.0 : 2.0);
  const double ours_stop_s = std::max(duration<double>(rec.stopped - rec.stop_called).count(),
                                      duration<double>(str.stopped - str.stop_called).count());
  const long ours_drops = health.rec_drops->load() + health.rtmp_drops->load();
  const bool ours_held = ours_drops == 0 && ours_fresh >= 0.95 * ours_expected &&
                         rec_p.video.packets >= 0.98 * kFps * rec.span() &&
                         str_p.video.packets >= 0.98 * ours_expected && ours_stop_s < 2.0;
  // ffmpeg: its stream (variable frame rate) has one picture per grabbed
  // picture; its file (constant rate) fills late pictures with duplicates;
  // its picture counter advances 30 a second while it keeps up.
  const double peer_expected = kFps * static_cast<double>(seconds_to_run);
  const long peer_dup = last_stat(peer.log, "dup=");
  const bool peer_held = peer.status == 0 && peer_str.video.packets >= 0.97 * peer_expected &&
                         peer_dup <= 0.03 * peer_expected && peer.steady_fps >= 0.97 * kFps;
  std::cout << std::setprecision(1) << "\nreal time: zemlox " << ours_fresh << " fresh pictures encoded of "
            << ours_expected << " (" << 100.0 * ours_fresh / ours_expected << "%), outputs " << rec_p.video.packets
            << " + " << str_p.video.packets << " frames, drops " << ours_drops << ", slowest stop "
            << std::setprecision(2) << ours_stop_s << " s: " << (ours_held ? "held" : "NOT held") << "\n";
  std::cout << std::setprecision(1) << "           ffmpeg " << peer_str.video.packets << " pictures in its stream of "
            << peer_expected << " (" << 100.0 * static_cast<double>(peer_str.video.packets) / peer_expected
            << "%), file " << peer_rec.video.packets << " frames with " << peer_dup << " duplicated, "
            << peer.steady_fps << " pictures/s while encoding: " << (peer_held ? "held" : "NOT held") << "\n";
  std::cout << "\nCPU while encoding: zemlox " << steady_pct << "% vs ffmpeg " << peer.steady_pct
            << "% of one core (ratio " << std::setprecision(2) << (peer.steady_pct > 0 ? steady_pct / peer.steady_pct : -1)
            << "; "
            << (ours_held && peer_held ? "both held real time: the same work"
                                       : "NOT comparable: a side fell behind real time and did less work")
            << ")\n";
  // When a side falls behind, what it did is the fresh pictures it encoded:
  // CPU while encoding per fresh picture a second.
  const double ours_fresh_rate = ours_fresh / str.span();
  const double peer_fresh_rate = static_cast<double>(peer_str.video.packets) / static_cast<double>(seconds_to_run);
  if (ours_fresh_rate > 0 && peer_fresh_rate > 0 && peer.steady_pct > 0) {
    std::cout << "CPU while encoding per fresh picture: zemlox " << std::setprecision(2)
              << steady_pct / ours_fresh_rate << " vs ffmpeg " << peer.steady_pct / peer_fresh_rate
              << " % of one core per picture/s (" << std::setprecision(1) << ours_fresh_rate << " vs "
              << peer_fresh_rate << " pictures/s); ratio " << std::setprecision(2)
              << (steady_pct / ours_fresh_rate) / (peer.steady_pct / peer_fresh_rate) << "\n";
  }
  // Per picture in the two outputs, the whole run's CPU (start-ups and
  // stops included: the peer's about 0.2 s, our stop's file rewrite).
  const long ours_pictures = rec_p.video.packets + str_p.video.packets;
  const long peer_pictures = peer_rec.video.packets + peer_str.video.packets;
  const double ours_ms = ours_pictures > 0 ? 1000.0 * cpu / static_cast<double>(ours_pictures) : -1;
  const double peer_ms = peer_pictures > 0 ? 1000.0 * peer.cpu / static_cast<double>(peer_pictures) : -1;
  std::cout << "CPU per picture in the two outputs: zemlox " << ours_ms << " ms (" << ours_pictures
            << " pictures) vs ffmpeg " << peer_ms << " ms (" << peer_pictures << " pictures); ratio "
            << (peer_ms > 0 ? ours_ms / peer_ms : -1) << "\n";
  std::cout << "peak resident memory: zemlox " << rss_peak / 1024 << " MiB vs ffmpeg " << peer.max_rss_kib / 1024
            << " MiB\n";
  if (std::getenv("ZEMLOX_BENCH_KEEP")) {
    std::cout << "outputs kept in " << dir << "\n";
  } else {
    fs::remove_all(dir);
  }
  return 0;
}

// Records and streams (to a private local RTMP ingest) a 1920x1080 window at
// 30 frames per second at once, through the real shared capture (X11 capture
// engine, PulseAudio input) and two real pipelines; in the same run the
// `ffmpeg` program does the same two encodes of the same window (x11grab plus
// the same PulseAudio source) with the options our encoder sets.
//
// The window changes like a real one: a gradient with a moving box, a
// sweeping bar and a strip of blocks that shows the painted frame's number in
// binary, repainted 30 times a second by an outside client (a child process
// on other processors than this one's, its CPU counted by neither side).
// Each output is decoded afterwards and the numbers it shows are read: its
// fresh pictures are the painted frames it holds, a picture shown again
// (a repeat, a duplicate) counts once.
//
// Printed for each side and run: fresh pictures in each output (and frames
// in it, and how many of those came before its first painted picture while
// the capture came up: our outputs start at the start command, the ffmpeg
// program's at its first grabbed picture), CPU while encoding (the side's
// own process, plus what the work moves into the X server and the ingest
// beyond their rate with only the painter running), CPU per fresh
// picture, and peak resident memory; then min / median / max over the
// runs. Fresh pictures are compared start-up apart, as the share of the
// painted frames each output holds from its first painted picture to its
// last. The sides alternate which goes first.
// The ffmpeg program runs at the priority our encoder threads take (nice
// -5), so neither side is favoured against other work on the machine.
//
// Needs DISPLAY (an X server with Composite, 1920x1080) and a PulseAudio
// server with a source named "testsine" (as the scripts/services files start
// them). Run on two processors:
//
//   taskset -c 0,1 build/bench/record_bench [--runs 3]
//
// ZEMLOX_BENCH_SECONDS overrides the 30 s a side; ZEMLOX_BENCH_REC_SIZE
// ("1280x720") records at another size (both sides scale).
#include "bench_support.hpp"
#include "capture_engine/engine.hpp"
#include "media/bgra_to_yuv420.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/pipeline.hpp"
#include "media/states.hpp"
#include "native/pulse_audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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
#include <set>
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
// The priority our encoder worker gives itself and its encoder's threads.
constexpr int kEncoderNice = -5;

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

// An output's duration as its container gives it (s; -1 when unreadable).
struct Probe {
  double duration = -1;
};

Probe probe(const fs::path& p) {
  Probe r;
  try {
    r.duration = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'"));
  } catch (...) {
  }
  return r;
}

// ---- The window and its painter ----

// Where the frame number is drawn: a dark strip with 16 blocks, bit b at
// x = kStripX0 - b * kBlockStep, lit (green) when set.
constexpr int kStripX = 560, kStripY = 960, kStripW = 800, kStripH = 80;
constexpr int kBlockX0 = 1310, kBlockStep = 48, kBlockY = 975, kBlockW = 40, kBlockH = 50;
constexpr int kBits = 16;

// A 1920x1080 window of this process (its _NET_WM_PID says so, as a
// toolkit's windows do), redirected as under a compositing manager. Painted
// by an outside client: a child process with its own connection.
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
    if (auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr)) {
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    std::free(xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
    xcb_composite_redirect_window(c_, id_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_map_window(c_, id_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return true;
  }

  ~BenchWindow() {
    stop();
    if (c_) xcb_disconnect(c_);
  }

  xcb_window_t id() const { return id_; }

  // Starts the painter on the processors this process may not use (all of
  // them when it may use all), 30 frames a second, numbering frames from 1.
  void start() {
    cpu_set_t mine, others;
    CPU_ZERO(&mine);
    CPU_ZERO(&others);
    sched_getaffinity(0, sizeof mine, &mine);
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < n; ++i)
      if (!CPU_ISSET(i, &mine)) CPU_SET(i, &others);
    painter_ = fork();
    if (painter_ == 0) {
      if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
      paint_forever(id_);
      _exit(0);
    }
    // Its first pictures are on the window before anyone measures.
    std::this_thread::sleep_for(milliseconds(500));
  }
  void stop() {
    if (painter_ > 0) {
      kill(painter_, SIGTERM);
      waitpid(painter_, nullptr, 0);
      painter_ = -1;
    }
  }

 private:
  static void fill(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, std::uint32_t color,
                   const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &color);
    xcb_poly_fill_rectangle(c, w, gc, static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  static void paint_forever(xcb_window_t win) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    // The still background, drawn once into a pixmap.
    const xcb_pixmap_t background = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, background, win, kW, kH);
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
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, background, gc, kW, 30, 0, static_cast<std::int16_t>(y0), 0, 24,
                    static_cast<std::uint32_t>(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    xcb_copy_area(c, background, win, gc, 0, 0, 0, 0, kW, kH);
    std::vector<xcb_rectangle_t> drawn;
    auto next = steady_clock::now();
    for (std::uint32_t n = 1;; ++n) {
      // Last frame's shapes give way to the background.
      for (const auto& r : drawn) xcb_copy_area(c, background, win, gc, r.x, r.y, r.x, r.y, r.width, r.height);
      drawn.clear();
      // A box bouncing across the picture.
      const int bw = 320, bh = 180;
      const int px = static_cast<int>((n * 14) % (2 * (kW - bw)));
      const int py = static_cast<int>((n * 9) % (2 * (kH - bh)));
      const xcb_rectangle_t box{static_cast<std::int16_t>(px < kW - bw ? px : 2 * (kW - bw) - px),
                                static_cast<std::int16_t>(py < kH - bh ? py : 2 * (kH - bh) - py), bw, bh};
      fill(c, win, gc, 0xffffff, {box});
      fill(c, win, gc, 0x1040c0,
           {{static_cast<std::int16_t>(box.x + 20), static_cast<std::int16_t>(box.y + 20), bw - 40, bh - 40}});
      drawn.push_back(box);
      // A bar sweeping from left to right.
      const xcb_rectangle_t bar{static_cast<std::int16_t>((n * 24) % kW), 0, 24, kH};
      fill(c, win, gc, 0xe0e020, {bar});
      drawn.push_back(bar);
      // The frame number on top of everything: the strip, then its lit
      // blocks in one request (a picture taken between the two shows 0,
      // which is never a frame number).
      const std::uint32_t number = n & 0xffff;
      fill(c, win, gc, 0x202020, {{kStripX, kStripY, kStripW, kStripH}});
      std::vector<xcb_rectangle_t> lit;
      for (int bit = 0; bit < kBits; ++bit) {
        if ((number >> bit) & 1) {
          lit.push_back({static_cast<std::int16_t>(kBlockX0 - bit * kBlockStep), kBlockY, kBlockW, kBlockH});
        }
      }
      fill(c, win, gc, 0x20d040, lit);
      // Round trip: the drawing is done before the next frame's.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (xcb_connection_has_error(c)) return;
      next += microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t id_ = 0;
  pid_t painter_ = -1;
};

// ---- Fresh pictures: the painted frames an output holds ----

struct Fresh {
  long frames = 0;    // pictures decoded
  long distinct = 0;  // painted frames among them
  long blank_start = 0;  // pictures before the first painted one (the capture coming up)
  std::uint32_t first = 0, last = 0;  // the first and last painted frame it shows
  // The output's stretch, start-up apart: the painted frames from the first
  // it shows to the last (how long the capture took to come up is left
  // out), and the share of them it holds.
  long painted() const { return distinct > 0 ? static_cast<long>(last - first) + 1 : 0; }
  double share() const { return painted() > 0 ? static_cast<double>(distinct) / painted() : 0; }
};

// The frame number a decoded picture shows (0: none readable).
std::uint32_t read_number(const AVFrame* f) {
  std::uint32_t n = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int cx = (kBlockX0 - bit * kBlockStep + kBlockW / 2) * f->width / kW;
    const int cy = (kBlockY + kBlockH / 2) * f->height / kH;
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) sum += f->data[0][static_cast<std::ptrdiff_t>(cy + dy) * f->linesize[0] + cx + dx];
    // Lit green is about 160 in luma, the strip about 43.
    if (sum / 9 > 100) n |= 1u << bit;
  }
  return n;
}

Fresh count_fresh(const fs::path& path) {
  Fresh out;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return out;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::set<std::uint32_t> seen;
  const int vs = avformat_find_stream_info(in, nullptr) >= 0
                     ? av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                     : -1;
  if (vs >= 0) {
    const AVCodec* codec = avcodec_find_decoder(in->streams[vs]->codecpar->codec_id);
    dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (dec && avcodec_parameters_to_context(dec, in->streams[vs]->codecpar) >= 0 &&
        avcodec_open2(dec, codec, nullptr) >= 0 && dec->pix_fmt == AV_PIX_FMT_YUV420P) {
      auto take = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
          ++out.frames;
          if (const std::uint32_t n = read_number(frame); n != 0) {
            seen.insert(n);
          } else if (seen.empty()) {
            ++out.blank_start;
          }
          av_frame_unref(frame);
        }
      };
      while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == vs && avcodec_send_packet(dec, pkt) >= 0) take();
        av_packet_unref(pkt);
      }
      avcodec_send_packet(dec, nullptr);
      take();
    }
  }
  out.distinct = static_cast<long>(seen.size());
  if (!seen.empty()) {
    out.first = *seen.begin();
    out.last = *seen.rbegin();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return out;
}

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
  const double cpu0 = bench::process_cpu();
  const auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const auto& f = pics[static_cast<std::size_t>(i) % pics.size()];
    enc.push_video_frame(static_cast<std::int64_t>(i) * 1000000 / kFps, f->pixels->data(), f->pixels->size(), kW, kH);
    enc.push_audio_frame(static_cast<std::int64_t>(i) * 1600, silence.data(), silence.size());
  }
  enc.finalize();
  const double secs = duration<double>(steady_clock::now() - t0).count();
  return {n / secs, 1000.0 * (bench::process_cpu() - cpu0) / n};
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
  const double cpu0 = bench::process_cpu();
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
  const double ms = 1000.0 * (bench::process_cpu() - cpu0) / n;
  av_frame_free(&frame);
  return ms;
}

// ---- Other processes the work moves into ----

// The X server (the capture's copies and reads) and the ingest (receiving
// the stream): CPU seconds of both.
struct Helpers {
  pid_t xserver = -1;
  pid_t ingest = -1;
  double cpu() const { return bench::pid_cpu(xserver) + bench::pid_cpu(ingest); }
  // Their CPU per second with only the painter running, over `span`.
  double idle_rate(milliseconds span) const {
    const double c0 = cpu();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(span);
    return (cpu() - c0) / duration<double>(steady_clock::now() - t0).count();
  }
};

// Resets the process's peak resident size (VmHWM) so each run reads its own.
void reset_peak_memory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// What one side did in one run.
struct SideRun {
  bool ok = false;
  Fresh rec, str;                // fresh pictures in the file and at the ingest
  Probe rec_probe, str_probe;    // durations
  double seconds = 0;            // how long the outputs ran (wall)
  double cpu_pct = -1;           // while encoding: own process, % of one core
  double helper_pct = 0;         // X server and ingest beyond their idle rate
  double steady_wall = 0;
  long peak_kib = 0;
  std::string notes;
  double total_pct() const { return cpu_pct + helper_pct; }
  // Fresh pictures a second, both outputs.
  double fresh_rate() const { return seconds > 0 ? static_cast<double>(rec.distinct + str.distinct) / seconds : 0; }
  // CPU milliseconds per fresh picture.
  double ms_per_fresh() const { return fresh_rate() > 0 ? 10.0 * total_pct() / fresh_rate() : -1; }
};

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

SideRun run_ours(int seconds_to_run, const fs::path& dir, const Ingest& ing, const Helpers& helpers,
                 const std::shared_ptr<caplet::XcbCaptureEngine>& engine, int run) {
  SideRun out;
  auto audio_host = std::make_shared<native::PulseAudioHost>("zemlox-bench");
  MainlineHealthState health;
  AudioMixerState mixer_state;
  // The microphone switched on: the input device's sound (the sine) is what
  // gets encoded, as in the ffmpeg program's run.
  mixer_state.mic_enabled->store(true);
  const double helper_idle = helpers.idle_rate(milliseconds(2000));
  reset_peak_memory();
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

  const fs::path rec_file = dir / ("rec" + std::to_string(run) + ".mp4");
  const std::string key = "ours" + std::to_string(run);
  PipelineRun rec, str;
  auto bitrate = make_channel<double>(100000);
  if (auto err = start_run(capture, rec_req, recording_config(rec_file.string()), nullptr, rec)) {
    out.notes = "recording: " + *err;
    return out;
  }
  if (auto err = start_run(capture, str_req, streaming_config(ingest_url(ing, key)), bitrate, str)) {
    stop_run(capture, rec);
    out.notes = "stream: " + *err;
    return out;
  }
  // The measured time: both pipelines at work, from 1 s after the start to
  // the stops.
  std::this_thread::sleep_until(str.started + seconds(1));
  const double cpu0 = bench::process_cpu();
  const double hcpu0 = helpers.cpu();
  const auto steady0 = steady_clock::now();
  std::this_thread::sleep_until(str.started + seconds(seconds_to_run));
  out.steady_wall = duration<double>(steady_clock::now() - steady0).count();
  out.cpu_pct = 100.0 * (bench::process_cpu() - cpu0) / out.steady_wall;
  out.helper_pct = 100.0 * std::max(0.0, (helpers.cpu() - hcpu0) / out.steady_wall - helper_idle);
  out.peak_kib = bench::status_kib("VmHWM:");
  stop_run(capture, str);
  stop_run(capture, rec);
  double kbit_sum = 0;
  int kbit_n = 0;
  while (auto k = bitrate->try_recv()) {
    kbit_sum += *k;
    ++kbit_n;
  }
  out.seconds = std::min(rec.span(), str.span());
  out.rec_probe = probe(rec_file);
  out.str_probe = probe(ing.dir / "rec" / (key + ".flv"));
  out.rec = count_fresh(rec_file);
  out.str = count_fresh(ing.dir / "rec" / (key + ".flv"));
  std::ostringstream notes;
  notes << std::fixed << std::setprecision(2) << "drops (mainline-health) rec " << health.rec_drops->load() << ", rtmp "
        << health.rtmp_drops->load() << "; recording ran " << rec.span() << " s, file " << out.rec_probe.duration
        << " s; stream ran " << str.span() << " s, at the ingest " << out.str_probe.duration << " s; starts "
        << rec.start_latency() << " / " << str.start_latency() << " s, stops "
        << duration<double>(rec.stopped - rec.stop_called).count() << " / "
        << duration<double>(str.stopped - str.stop_called).count() << " s; mean sent " << std::setprecision(0)
        << (kbit_n ? kbit_sum / kbit_n : 0) << " kbit/s over " << kbit_n << " reports";
  out.notes = notes.str();
  out.ok = true;
  return out;
}

// ---- The ffmpeg program: the same window, the same source, the same
// options as src/media/encoder.cpp sets ----

SideRun run_peer(int seconds_to_run, const fs::path& dir, const Ingest& ing, const Helpers& helpers,
                 xcb_window_t window, const std::string& display, const std::string& pulse_source, int run) {
  SideRun out;
  const std::string t = std::to_string(seconds_to_run);
  const std::string b = std::to_string(kStreamBitrate);
  const fs::path file = dir / ("peer" + std::to_string(run) + ".mp4");
  const std::string key = "peer" + std::to_string(run);
  const std::vector<std::string> common_video = {"-pix_fmt",        "yuv420p", "-color_primaries", "bt709",
                                                 "-color_trc",      "bt709",   "-colorspace",      "bt709",
                                                 "-color_range",    "tv",      "-g",               std::to_string(2 * kFps),
                                                 "-c:a",            "aac",     "-b:a",             std::to_string(kAudioBitrate),
                                                 "-ar",             "48000",   "-ac",              "2"};
  std::vector<std::string> args = {"nice", "-n", std::to_string(kEncoderNice), "ffmpeg", "-hide_banner", "-nostdin",
                                   "-loglevel", "error", "-stats", "-y", "-thread_queue_size", "64", "-f", "x11grab",
                                   "-draw_mouse", "0", "-framerate", std::to_string(kFps), "-window_id",
                                   std::to_string(window), "-i", display, "-thread_queue_size", "1024", "-f", "pulse",
                                   "-sample_rate", "48000", "-channels", "2", "-i", pulse_source, "-sws_flags",
                                   "bilinear"};
  // The file: veryfast, high profile, the recording's average bit rate, no
  // B-frames, GOP of two seconds, +faststart (our file is written in
  // fragments and rewritten with its index in front at the stop).
  for (const std::string& a : {std::string("-map"), std::string("0:v"), std::string("-map"), std::string("1:a"),
                               std::string("-t"), t, std::string("-c:v"), std::string("libx264"),
                               std::string("-preset"), std::string("veryfast"), std::string("-profile:v"),
                               std::string("high"), std::string("-threads"),
                               std::to_string(media::file_encoder_threads()), std::string("-b:v"),
                               std::to_string(kRecBitrate), std::string("-bf"), std::string("0")}) {
    args.push_back(a);
  }
  if (g_rec_w != kW || g_rec_h != kH) {
    args.push_back("-s");
    args.push_back(std::to_string(g_rec_w) + "x" + std::to_string(g_rec_h));
  }
  args.insert(args.end(), common_video.begin(), common_video.end());
  for (const std::string& a : {std::string("-movflags"), std::string("+faststart"), file.string()}) args.push_back(a);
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
  args.push_back(ingest_url(ing, key));
  if (std::getenv("ZEMLOX_BENCH_KEEP")) {
    std::ofstream cmd(dir / "peer.cmd");
    for (const auto& a : args) cmd << "'" << a << "' ";
  }
  const double helper_idle = helpers.idle_rate(milliseconds(2000));
  // The helpers are sampled beside the peer: run_peer samples one process,
  // so the ingest is read here around the same steady span.
  const double ingest0 = bench::pid_cpu(helpers.ingest);
  const auto wall0 = steady_clock::now();
  const bench::PeerRun peer = bench::run_peer(args, (dir / "peer.log").string(), helpers.xserver);
  const double ingest_rate = (bench::pid_cpu(helpers.ingest) - ingest0) /
                             std::max(1e-3, duration<double>(steady_clock::now() - wall0).count());
  out.ok = peer.status == 0 && peer.steady_wall > 0;
  out.steady_wall = peer.steady_wall;
  if (peer.steady_wall > 0) {
    out.cpu_pct = 100.0 * peer.steady_cpu / peer.steady_wall;
    out.helper_pct =
        100.0 * std::max(0.0, peer.steady_xserver_cpu / peer.steady_wall + ingest_rate - helper_idle);
  }
  out.peak_kib = peer.max_rss_kib;
  out.seconds = seconds_to_run;
  out.rec_probe = probe(file);
  out.str_probe = probe(ing.dir / "rec" / (key + ".flv"));
  out.rec = count_fresh(file);
  out.str = count_fresh(ing.dir / "rec" / (key + ".flv"));
  std::ostringstream notes;
  notes << std::fixed << std::setprecision(2) << "file " << out.rec_probe.duration << " s, at the ingest "
        << out.str_probe.duration << " s (-t " << seconds_to_run << "); ffmpeg's counters: dup "
        << bench::last_number_after(peer.log, "dup=") << ", drop " << bench::last_number_after(peer.log, "drop=");
  if (peer.status != 0) notes << "; exited with status " << peer.status << ": " << peer.log.substr(0, 400);
  out.notes = notes.str();
  return out;
}

// ---- Printing ----

void print_side(const char* name, const SideRun& r) {
  std::cout << std::fixed << std::setprecision(1) << "  " << name << ": fresh pictures recording " << r.rec.distinct
            << " (of " << r.rec.frames << " frames, " << r.rec.blank_start << " before the first picture, "
            << 100.0 * r.rec.share() << "% of the " << r.rec.painted() << " painted from its first), stream "
            << r.str.distinct << " (of " << r.str.frames << " frames, " << r.str.blank_start
            << " before the first picture, " << 100.0 * r.str.share() << "% of the " << r.str.painted()
            << " painted from its first); CPU " << r.cpu_pct << "% + " << r.helper_pct
            << "% (X server, ingest) = " << r.total_pct() << "% of one core; " << std::setprecision(2)
            << r.ms_per_fresh() << " ms per fresh picture; peak memory " << r.peak_kib / 1024 << " MiB\n"
            << "      " << r.notes << "\n";
}

std::string show(const bench::Range& r, int digits) {
  return bench::fixed(r.min, digits) + " / " + bench::fixed(r.median, digits) + " / " + bench::fixed(r.max, digits);
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << std::unitbuf << std::fixed;
  av_log_set_level(AV_LOG_ERROR);  // no encoder statistics between the figures
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  int seconds_to_run = 30;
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
  Helpers helpers;
  helpers.xserver = bench::find_xserver(display);
  helpers.ingest = ing.pid;

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::cout << "record bench: 1920x1080 window @ 30 fps (painted by an outside client on other processors), "
            << seconds_to_run << " s a side, " << runs << " runs, on " << CPU_COUNT(&cpus) << " of "
            << std::thread::hardware_concurrency() << " processors, audio from PulseAudio source '" << pulse_source
            << "'; X server pid " << helpers.xserver << "\n"
            << "settings of both sides: recording " << g_rec_w << "x" << g_rec_h << " H.264 file, libx264 veryfast, high, "
            << kRecBitrate / 1000 << " kbit/s average, no B-frames, GOP " << 2 * kFps << ", "
            << media::file_encoder_threads() << " threads; stream 1920x1080 libx264 veryfast, high, "
            << kStreamBitrate / 1000 << " kbit/s CBR (HRD), no B-frames, GOP " << 2 * kFps
            << ", 3 threads, FLV to the local ingest; AAC " << kAudioBitrate / 1000
            << " kbit/s 48 kHz stereo on both; bilinear BGRA->YUV 4:2:0; encoders at nice " << kEncoderNice << "\n";

  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  std::vector<SideRun> ours, peers;
  for (int run = 1; run <= runs; ++run) {
    std::cout << "\n== run " << run << " (load average " << bench::load_average() << ") ==\n";
    SideRun o, p;
    // The sides take turns at going first.
    if (run % 2 == 1) {
      o = run_ours(seconds_to_run, dir, ing, helpers, engine, run);
      p = run_peer(seconds_to_run, dir, ing, helpers, window.id(), display, pulse_source, run);
    } else {
      p = run_peer(seconds_to_run, dir, ing, helpers, window.id(), display, pulse_source, run);
      o = run_ours(seconds_to_run, dir, ing, helpers, engine, run);
    }
    print_side("zemlox", o);
    print_side("ffmpeg", p);
    if (o.ok) ours.push_back(o);
    if (p.ok) peers.push_back(p);
  }

  auto col = [](const std::vector<SideRun>& v, auto f) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(f(r));
    return out;
  };
  std::cout << "\n== min / median / max over " << ours.size() << " + " << peers.size() << " runs ==\n";
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<SideRun>*>{"zemlox", &ours},
                                std::pair<const char*, const std::vector<SideRun>*>{"ffmpeg", &peers}}) {
    std::cout << name << ": fresh pictures recording "
              << show(bench::range(col(*v, [](const SideRun& r) { return static_cast<double>(r.rec.distinct); })), 0)
              << ", stream " << show(bench::range(col(*v, [](const SideRun& r) { return static_cast<double>(r.str.distinct); })), 0)
              << "; share of the painted frames, start-up apart: recording "
              << show(bench::range(col(*v, [](const SideRun& r) { return 100.0 * r.rec.share(); })), 1) << "%, stream "
              << show(bench::range(col(*v, [](const SideRun& r) { return 100.0 * r.str.share(); })), 1) << "%"
              << "; CPU per fresh picture "
              << show(bench::range(col(*v, [](const SideRun& r) { return r.ms_per_fresh(); })), 2) << " ms (CPU "
              << show(bench::range(col(*v, [](const SideRun& r) { return r.total_pct(); })), 1) << "% of one core); peak memory "
              << show(bench::range(col(*v, [](const SideRun& r) { return r.peak_kib / 1024.0; })), 0) << " MiB\n";
  }
  // Per run, ours against the peer of the same run.
  std::vector<double> rec_ratio, str_ratio, cpu_ratio, mem_ratio;
  for (std::size_t i = 0; i < std::min(ours.size(), peers.size()); ++i) {
    const SideRun& o = ours[i];
    const SideRun& p = peers[i];
    if (p.rec.share() > 0) rec_ratio.push_back(o.rec.share() / p.rec.share());
    if (p.str.share() > 0) str_ratio.push_back(o.str.share() / p.str.share());
    if (p.ms_per_fresh() > 0) cpu_ratio.push_back(o.ms_per_fresh() / p.ms_per_fresh());
    if (p.peak_kib > 0) mem_ratio.push_back(static_cast<double>(o.peak_kib) / p.peak_kib);
  }
  std::cout << "zemlox / ffmpeg in the same run: fresh pictures (share of the painted frames, start-up apart) recording "
            << show(bench::range(rec_ratio), 2) << ", stream " << show(bench::range(str_ratio), 2) << " (target >= 1); CPU per fresh picture " << show(bench::range(cpu_ratio), 2)
            << " (target <= 1); peak memory " << show(bench::range(mem_ratio), 2) << " (target < 1)\n";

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
  window.stop();
  if (std::getenv("ZEMLOX_BENCH_KEEP")) {
    std::cout << "outputs kept in " << dir << "\n";
  } else {
    fs::remove_all(dir);
  }
  return 0;
}

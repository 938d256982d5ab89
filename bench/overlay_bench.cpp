// Overlay recording of a 1920x1080 transparent picture at 30 frames per
// second, and the same encode by the ffmpeg program in the same run.
//
// Ours: a feeder thread hands a moving semi-transparent BGRA picture to the
// recorder's encoding body every 1/30 s (as the transparent capture does);
// the encoder is prores_ks 4444 with the recorder's fixed quantiser. Printed:
// pictures written and encoded, intervals repeated because the encoder or
// the timeline fell behind, wall time from the start to the finished file,
// CPU, peak memory.
// Peer: the ffmpeg program reads the same pictures from a raw file at real
// time (-re) and encodes them with the same settings (its threads at the
// priority of our encoder's); its pictures encoded a second while it
// encodes, CPU and peak memory are printed beside ours.
// Real time held: the share of the pictures of each second that were
// encoded in that second (ours: fresh pictures encoded of those due; the
// peer: its pictures a second while encoding, of 30). Run both on two cores:
//
//   taskset -c 0,1 build/bench/overlay_bench [--runs 3]
//
// ZEMLOX_BENCH_SECONDS overrides the 30 s.
#include "bench_support.hpp"
#include "core/process_shim.hpp"
#include "media/overlay_recorder.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace zx;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t W = 1920, H = 1080;

std::vector<std::uint8_t> picture(int n) {
  std::vector<std::uint8_t> px(std::size_t(W) * H * 4, 0);
  // A lower third with a moving bar, the rest transparent.
  for (std::uint32_t y = 800; y < 960; ++y)
    for (std::uint32_t x = 100; x < 1820; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * W + x) * 4];
      const bool bar = ((x + n * 12) % 400) < 60;
      p[0] = bar ? 255 : 40;
      p[1] = static_cast<std::uint8_t>(x / 8);
      p[2] = static_cast<std::uint8_t>(y / 4);
      p[3] = bar ? 255 : 200;
    }
  return px;
}

// What one side did in one run.
struct Side {
  bool ok = false;
  long encoded = 0;      // pictures encoded
  double held = 0;       // share of real time held (1 = every picture on time)
  double wall = 0;       // start to finished file, s
  double cpu_pct = 0;    // while encoding, % of one core
  double ms_per_picture = 0;
  long peak_kib = 0;
  double megabytes = 0;
  std::string notes;
};


double megabytes(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1.0 : double(n) / 1e6;
}

Side run_ours(const std::vector<Pixels>& pics, int seconds, const fs::path& dir) {
  Side out;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // this run's own peak
  }
  AlphaChannel ch(4);
  std::atomic<bool> feeding{true};
  overlay_recorder::StopRequest stop;
  std::thread feeder([&] {
    set_thread_priority_user_interactive();  // as the transparent capture's thread
    auto next = steady_clock::now();
    for (int i = 0; feeding; ++i) {
      auto f = std::make_shared<AlphaFrame>();
      f->pixels = pics[i % pics.size()];
      f->width = W;
      f->height = H;
      (void)ch.try_send(f);
      next += microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  overlay_recorder::EncodeOptions o;
  o.path = (dir / "ours.mov").string();
  o.max_duration = std::chrono::seconds(seconds);
  overlay_recorder::EncodeOptions::Stats stats;
  o.stats = &stats;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = steady_clock::now();
  auto r = overlay_recorder::run_encode(ch, stop, o);
  out.wall = duration<double>(steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  out.peak_kib = bench::status_kib("VmHWM:");
  // The recorder raised this thread for its timeline; the peer started from
  // here would inherit that.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 0);
  feeding = false;
  feeder.join();
  if (!r.ok()) {
    out.notes = "encode failed: " + r.error();
    return out;
  }
  const long expected = long(seconds) * 30;
  const double cpu_s = bench::cpu_seconds(after) - bench::cpu_seconds(before);
  out.ok = true;
  out.encoded = stats.encoded;
  out.held = double(stats.encoded) / double(expected);
  out.cpu_pct = cpu_s / out.wall * 100;
  out.ms_per_picture = cpu_s * 1000 / double(std::max<std::int64_t>(stats.encoded, 1));
  out.megabytes = megabytes(dir / "ours.mov");
  char b[400];
  std::snprintf(b, sizeof b,
                "%lld of %ld pictures written; repeated: %lld encoder busy, %lld timeline late, %lld before the first "
                "picture, %lld no new picture",
                static_cast<long long>(stats.written), expected, static_cast<long long>(stats.encoder_busy),
                static_cast<long long>(stats.timeline_late), static_cast<long long>(stats.before_first),
                static_cast<long long>(stats.unchanged));
  out.notes = b;
  return out;
}

Side run_peer(const std::vector<Pixels>& pics, int seconds, const fs::path& dir) {
  Side out;
  {
    std::ofstream raw(dir / "in.bgra", std::ios::binary);
    for (const auto& p : pics) raw.write(reinterpret_cast<const char*>(p->data()), std::streamsize(p->size()));
  }
  const std::string loops = std::to_string(seconds - 1);
  const std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-y",
                                         "-re", "-stream_loop", loops, "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                         "1920x1080", "-r", "30", "-i", (dir / "in.bgra").string(), "-c:v",
                                         "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-qscale:v",
                                         std::to_string(overlay_recorder::kProresQscale),
                                         (dir / "peer.mov").string()};
  const bench::PeerRun peer = bench::run_peer(args, (dir / "peer.log").string());
  const long expected = long(seconds) * 30;
  out.ok = peer.status == 0;
  out.encoded = peer.frames;
  out.wall = peer.wall;
  out.peak_kib = peer.max_rss_kib;
  out.megabytes = megabytes(dir / "peer.mov");
  // Its pictures a second while it encodes (start-up left out), of 30.
  const double rate = peer.steady_wall > 0 ? double(peer.steady_frames) / peer.steady_wall : 0;
  out.held = std::min(1.0, rate / 30.0);
  // CPU over its whole run, as ours is counted over the recorder's whole
  // run: the finished process's own account (every thread, those that
  // ended too), not samples of its live threads.
  out.cpu_pct = peer.wall > 0 ? peer.cpu / peer.wall * 100 : 0;
  out.ms_per_picture = peer.frames > 0 ? 1000.0 * peer.cpu / double(peer.frames) : 0;
  char b[200];
  std::snprintf(b, sizeof b, "exit %d; %ld of %ld pictures, %.1f a second while encoding; the movie took %.2f s",
                peer.status, peer.frames, expected, rate, peer.wall);
  out.notes = b;
  return out;
}

void print(const char* name, const Side& s) {
  std::printf("  %-6s: %ld pictures encoded, real time held %.1f%%; wall %.2f s, CPU %.0f%% of one core, %.1f ms per "
              "picture encoded, peak memory %ld MiB, movie %.0f MB\n          %s\n",
              name, s.encoded, 100 * s.held, s.wall, s.cpu_pct, s.ms_per_picture, s.peak_kib / 1024, s.megabytes,
              s.notes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const int seconds =
      std::max(2, std::getenv("ZEMLOX_BENCH_SECONDS") ? std::atoi(std::getenv("ZEMLOX_BENCH_SECONDS")) : 30);
  const fs::path dir = fs::temp_directory_path() / ("overlay_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 30 distinct pictures, looped.
  std::vector<Pixels> pics;
  for (int i = 0; i < 30; ++i) pics.push_back(std::make_shared<const PixelBuffer>(picture(i)));

  // Our peak memory holds the input pictures the bench keeps (the peer
  // reads its copy from a file); printed, so the two can be compared.
  std::printf("overlay recording 1920x1080 prores_ks 4444 qscale %d, %d s of pictures at 30/s, %d runs; our peak "
              "memory includes the bench's %zu input pictures, %.0f MiB\n",
              overlay_recorder::kProresQscale, seconds, runs, pics.size(),
              double(pics.size() * pics.front()->size()) / (1024.0 * 1024.0));
  std::vector<Side> ours, peers;
  for (int run = 1; run <= runs; ++run) {
    std::printf("run %d (load average %s)\n", run, bench::load_average().c_str());
    Side o, p;
    // The sides take turns at going first.
    if (run % 2 == 1) {
      o = run_ours(pics, seconds, dir);
      p = run_peer(pics, seconds, dir);
    } else {
      p = run_peer(pics, seconds, dir);
      o = run_ours(pics, seconds, dir);
    }
    print("ours", o);
    print("ffmpeg", p);
    if (o.ok) ours.push_back(o);
    if (p.ok) peers.push_back(p);
  }
  auto show = [](const std::vector<Side>& v, auto f, const char* fmt) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(f(s));
    const bench::Range r = bench::range(x);
    std::string out;
    char b[64];
    for (double d : {r.min, r.median, r.max}) {
      std::snprintf(b, sizeof b, fmt, d);
      out += (out.empty() ? "" : " / ") + std::string(b);
    }
    return out;
  };
  std::printf("min / median / max over %zu + %zu runs\n", ours.size(), peers.size());
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<Side>*>{"ours", &ours},
                                std::pair<const char*, const std::vector<Side>*>{"ffmpeg", &peers}}) {
    std::printf("  %-6s: pictures encoded %s, real time held %s %%, CPU per picture %s ms, peak memory %s MiB\n", name,
                show(*v, [](const Side& s) { return double(s.encoded); }, "%.0f").c_str(),
                show(*v, [](const Side& s) { return 100 * s.held; }, "%.1f").c_str(),
                show(*v, [](const Side& s) { return s.ms_per_picture; }, "%.1f").c_str(),
                show(*v, [](const Side& s) { return s.peak_kib / 1024.0; }, "%.0f").c_str());
  }
  fs::remove_all(dir);
  return 0;
}

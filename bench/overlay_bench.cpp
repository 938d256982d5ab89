// Overlay recording of a 1920x1080 transparent picture at 30 frames per
// second, and the same encode by the ffmpeg program in the same run.
//
// Ours: a feeder thread hands a moving semi-transparent BGRA picture to the
// recorder's encoding body every 1/30 s (as the transparent capture does);
// the encoder is prores_ks 4444 with the recorder's fixed quantiser. Printed:
// pictures written and encoded, intervals repeated because the encoder or
// the timeline fell behind (the figures that must stay 0), wall time from
// the start to the finished file, CPU.
// Peer: the ffmpeg program reads the same pictures from a raw file at real
// time (-re) and encodes them with the same settings; its wall time (it
// holds real time when that is the pictures' length plus its start) and CPU
// are printed beside ours. Run both on two cores:
//
//   taskset -c 0,1 build/bench/overlay_bench
//
// ZEMLOX_BENCH_SECONDS overrides the 30 s.
#include "media/overlay_recorder.hpp"

#include <spawn.h>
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

extern char** environ;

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

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const int seconds = std::getenv("ZEMLOX_BENCH_SECONDS") ? std::atoi(std::getenv("ZEMLOX_BENCH_SECONDS")) : 30;
  const fs::path dir = fs::temp_directory_path() / ("overlay_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 30 distinct pictures, looped.
  std::vector<Pixels> pics;
  for (int i = 0; i < 30; ++i) pics.push_back(std::make_shared<const PixelBuffer>(picture(i)));

  // --- ours
  AlphaChannel ch(4);
  std::atomic<bool> feeding{true};
  overlay_recorder::StopRequest stop;
  std::thread feeder([&] {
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
  const double wall = duration<double>(steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  // The recorder raised this thread for its timeline; the peer started from
  // here would inherit that.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 0);
  feeding = false;
  feeder.join();
  if (!r.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", r.error().c_str());
    return 1;
  }
  const double ours_cpu = (cpu_seconds(after) - cpu_seconds(before)) / wall * 100;

  // --- the ffmpeg program, same pictures at real time
  {
    std::ofstream raw(dir / "in.bgra", std::ios::binary);
    for (const auto& p : pics) raw.write(reinterpret_cast<const char*>(p->data()), std::streamsize(p->size()));
  }
  const std::string loops = std::to_string(seconds - 1);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-re",
                                   "-stream_loop", loops, "-f", "rawvideo", "-pix_fmt", "bgra",
                                   "-s", "1920x1080", "-r", "30", "-i", (dir / "in.bgra").string(),
                                   "-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le",
                                   "-qscale:v", std::to_string(overlay_recorder::kProresQscale),
                                   (dir / "peer.mov").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto p0 = steady_clock::now();
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "ffmpeg could not start\n");
    return 1;
  }
  int status = 0;
  rusage peer{};
  wait4(pid, &status, 0, &peer);
  const double peer_wall = duration<double>(steady_clock::now() - p0).count();
  const double peer_cpu = cpu_seconds(peer) / peer_wall * 100;

  const long expected = long(seconds) * 30;
  const double ours_cpu_s = cpu_seconds(after) - cpu_seconds(before);
  const double peer_cpu_s = cpu_seconds(peer);
  // The movies' sizes: about equal when both sides did the same encode
  // (same quantiser, profile and pixel format).
  auto megabytes = [&](const char* name) {
    std::error_code ec;
    const auto n = fs::file_size(dir / name, ec);
    return ec ? -1.0 : double(n) / 1e6;
  };
  std::printf("overlay recording 1920x1080 prores_ks 4444 qscale %d, %d s of pictures at 30/s\n",
              overlay_recorder::kProresQscale, seconds);
  std::printf(
      "  ours : %lld of %ld pictures written, %lld encoded; repeated: %lld encoder busy, %lld timeline late, "
      "%lld before the first picture, %lld no new picture; wall %.2f s, CPU %.1f s (%.0f%%, %.1f ms per picture "
      "encoded), movie %.0f MB\n",
      static_cast<long long>(stats.written), expected, static_cast<long long>(stats.encoded),
      static_cast<long long>(stats.encoder_busy), static_cast<long long>(stats.timeline_late),
      static_cast<long long>(stats.before_first),
      static_cast<long long>(stats.unchanged), wall, ours_cpu_s, ours_cpu,
      ours_cpu_s * 1000 / double(std::max<std::int64_t>(stats.encoded, 1)), megabytes("ours.mov"));
  std::printf(
      "  peer : ffmpeg -re, same pictures and quantiser: exit %d, wall %.2f s, CPU %.1f s (%.0f%%, %.1f ms per "
      "picture), movie %.0f MB\n",
      WIFEXITED(status) ? WEXITSTATUS(status) : -1, peer_wall, peer_cpu_s, peer_cpu, peer_cpu_s * 1000 / double(expected),
      megabytes("peer.mov"));
  fs::remove_all(dir);
  return 0;
}

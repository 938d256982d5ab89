// Records and streams (to a private local RTMP ingest) a 1920x1080 picture at
// 30 frames per second for 60 s at once, through the real pipelines, and
// prints: dropped pictures (the "mainline-health" counters), encoder frames
// per second, CPU percent, resident memory, and the output's duration against
// wall time. In the same run, the CPU percent of the ffmpeg program doing the
// same two encodes (x11grab when a display is set, else a test pattern).
//
// ZEMLOX_BENCH_SECONDS overrides the 60 s.
#include "media/encoder.hpp"
#include "media/pipeline.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono;
using namespace zx;
namespace fs = std::filesystem;

namespace {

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

double probe_duration(const fs::path& p) {
  const std::string out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'");
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::shared_ptr<const CapturedFrame> make_frame(int index) {
  const std::uint32_t w = 1920, h = 1080;
  auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  std::uint8_t* p = px->data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // A moving scoreboard-like pattern with some texture.
      const std::uint32_t v = ((x + index * 12) / 24 + (y / 40)) & 7;
      const std::uint32_t n = (x * 2654435761u ^ y * 40503u ^ static_cast<std::uint32_t>(index) * 97u) >> 27;
      *p++ = static_cast<std::uint8_t>(v * 30 + n);
      *p++ = static_cast<std::uint8_t>((y * 255) / h);
      *p++ = static_cast<std::uint8_t>(v * 17 + index);
      *p++ = 255;
    }
  }
  auto f = std::make_shared<CapturedFrame>();
  f->pixels = px;
  f->width = w;
  f->height = h;
  return f;
}

struct Ingest {
  int pid = 0;
  int port = 0;
  fs::path dir;
  ~Ingest() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

bool start_ingest(Ingest& ing, const fs::path& dir) {
  const std::string root = fs::path(__FILE__).parent_path().parent_path().string();
  std::istringstream in(run("bash -c 'source \"" + root + "/scripts/services/nginx-rtmp.sh\" && nginx_rtmp_instance \"" +
                            dir.string() + "\"'"));
  int tport = 0;
  ing.dir = dir;
  return static_cast<bool>(in >> ing.pid >> ing.port >> tport);
}

double encoder_fps(const fs::path& dir) {
  media::EncoderConfig c;
  c.output_url = (dir / "speed.mp4").string();
  c.video_bitrate = 10000000;
  c.audio_bitrate = 192000;
  c.width = 1920;
  c.height = 1080;
  c.fps = 30;
  auto made = media::MediaEncoder::create(c);
  if (!std::holds_alternative<std::unique_ptr<media::MediaEncoder>>(made)) return -1;
  auto& enc = *std::get<std::unique_ptr<media::MediaEncoder>>(made);
  std::vector<std::shared_ptr<const CapturedFrame>> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(make_frame(i));
  const int n = 240;
  const auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const auto& f = frames[i % frames.size()];
    enc.push_video_frame(static_cast<std::int64_t>(i) * 33333, f->pixels->data(), f->pixels->size(), 1920, 1080);
  }
  enc.finalize();
  return n / duration<double>(steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::cout << std::unitbuf;
  int seconds_to_run = 60;
  if (const char* s = std::getenv("ZEMLOX_BENCH_SECONDS")) seconds_to_run = std::max(5, std::atoi(s));
  const fs::path dir = fs::temp_directory_path() / ("zemlox-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Ingest ing;
  if (!start_ingest(ing, dir / "nginx")) {
    std::cerr << "nginx RTMP ingest could not be started\n";
    return 1;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  std::cout << "record bench: 1920x1080 @ 30 fps, recording (H.264 file) + stream (RTMP to local ingest), "
            << seconds_to_run << " s, " << cores << " cores\n";

  const double fps_alone = encoder_fps(dir);
  std::cout << "encoder alone (file, veryfast): " << std::fixed << std::setprecision(1) << fps_alone
            << " frames/s\n";

  // Synthetic capture: 30 distinct pictures in rotation, 10 ms audio chunks.
  std::vector<std::shared_ptr<const CapturedFrame>> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(make_frame(i));
  PipelineSource rec_src{make_channel<media::AudioChunkPtr>(1024), make_channel<media::CapturedFramePtr>(64)};
  PipelineSource rtmp_src{make_channel<media::AudioChunkPtr>(1024), make_channel<media::CapturedFramePtr>(64)};
  std::atomic<std::uint64_t> rec_drops{0}, rtmp_drops{0};

  media::EncoderConfig rec;
  rec.output_url = (dir / "rec.mp4").string();
  rec.video_bitrate = 10000000;
  rec.audio_bitrate = 192000;
  rec.width = 1920;
  rec.height = 1080;
  rec.fps = 30;
  media::EncoderConfig str = rec;
  str.output_url = "rtmp://127.0.0.1:" + std::to_string(ing.port) + "/live/bench";
  str.video_bitrate = 4500000;
  auto bitrate = make_channel<double>(100000);

  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto wall0 = steady_clock::now();
  auto rp = RecordingPipeline::start({rec, nullptr, rec_src, nullptr, nullptr, {}, nullptr});
  auto sp = RecordingPipeline::start({str, bitrate, rtmp_src, nullptr, nullptr, {}, nullptr});
  if (!std::holds_alternative<std::unique_ptr<RecordingPipeline>>(rp) ||
      !std::holds_alternative<std::unique_ptr<RecordingPipeline>>(sp)) {
    std::cerr << "pipeline start failed\n";
    return 1;
  }
  const auto t0 = steady_clock::now();
  std::uint64_t audio_frames = 0;
  int pics = 0;
  while (true) {
    const double secs = duration<double>(steady_clock::now() - t0).count();
    if (secs >= seconds_to_run) break;
    while (audio_frames + 480 <= static_cast<std::uint64_t>(secs * 48000)) {
      auto c = std::make_shared<AudioChunk>();
      c->frame = audio_frames;
      c->samples.resize(960);
      for (int i = 0; i < 480; ++i) c->samples[2 * i] = c->samples[2 * i + 1] =
          0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(audio_frames + i) / 48000));
      rec_src.audio->try_send(c);
      rtmp_src.audio->try_send(c);
      audio_frames += 480;
    }
    while (pics < secs * 30) {
      auto f = std::make_shared<CapturedFrame>(*frames[pics % frames.size()]);
      f->pts_us = static_cast<std::int64_t>(pics) * 33333;
      if (rec_src.video->try_send(f) == SendResult::Full) rec_drops++;
      if (rtmp_src.video->try_send(f) == SendResult::Full) rtmp_drops++;
      ++pics;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  const double wall = duration<double>(steady_clock::now() - t0).count();
  std::get<std::unique_ptr<RecordingPipeline>>(rp)->stop();
  std::get<std::unique_ptr<RecordingPipeline>>(sp)->stop();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  const double total_wall = duration<double>(steady_clock::now() - wall0).count();
  double kbit_sum = 0;
  int kbit_n = 0;
  while (auto k = bitrate->try_recv()) {
    kbit_sum += *k;
    ++kbit_n;
  }
  const double rec_dur = probe_duration(dir / "rec.mp4");
  const double str_dur = probe_duration(ing.dir / "rec" / "bench.flv");

  std::cout << "dropped pictures: rec_drops " << rec_drops << ", rtmp_drops " << rtmp_drops << ", total "
            << rec_drops + rtmp_drops << " (of " << pics << " each)\n";
  std::cout << "CPU: " << std::setprecision(1) << 100.0 * cpu / total_wall << "% of one core (" << cores
            << " cores), peak resident memory " << peak_rss_kib() / 1024 << " MiB\n";
  std::cout << std::setprecision(3) << "recording duration " << rec_dur << " s vs wall " << wall
            << " s (diff " << (rec_dur - wall) * 30 << " frames)\n";
  std::cout << "stream duration at ingest " << str_dur << " s; mean sent " << std::setprecision(0)
            << (kbit_n ? kbit_sum / kbit_n : 0) << " kbit/s\n";

  // The peer: the ffmpeg program doing the same two encodes, paced at real time.
  const char* display = std::getenv("DISPLAY");
  const std::string limit = "-t " + std::to_string(seconds_to_run) + " ";
  std::string input = display && *display
                          ? limit + "-f x11grab -framerate 30 -video_size 1920x1080 -i " + display
                          : limit + "-re -f lavfi -i testsrc2=size=1920x1080:rate=30";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y " + input +
      " " + limit + "-re -f lavfi -i sine=frequency=440:sample_rate=48000" +
      " -map 0:v -map 1:a -c:v libx264 -preset veryfast -crf 23 -threads " +
      std::to_string(std::clamp(cores > 2 ? cores - 2 : 4u, 4u, 8u)) + " -pix_fmt yuv420p -c:a aac -b:a 192k '" +
      (dir / "peer.mp4").string() + "' -map 0:v -map 1:a -c:v libx264 -preset veryfast -profile:v high -threads 3 " +
      "-b:v 4500k -maxrate 4500k -bufsize 9000k -g 60 -sc_threshold 0 -x264-params " +
      "nal-hrd=cbr:force-cfr=1:bframes=0:rc-lookahead=20:mbtree=0 -pix_fmt yuv420p -c:a aac -b:a 192k -f flv " +
      "rtmp://127.0.0.1:" + std::to_string(ing.port) + "/live/peer";
  const double child0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto p0 = steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double pwall = duration<double>(steady_clock::now() - p0).count();
  const double pcpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
  std::cout << "ffmpeg program (" << (display && *display ? "x11grab" : "test pattern")
            << ", same two encodes): CPU " << std::setprecision(1) << 100.0 * pcpu / pwall << "% of one core"
            << (rc == 0 ? "" : " (ffmpeg exited with an error)") << "\n";
  fs::remove_all(dir);
  return 0;
}

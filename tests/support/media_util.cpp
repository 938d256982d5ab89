/*
 * Makes test pictures and tones by formula, runs external tools through the shell and controls a
 * private nginx process. ffprobe and the ingest's start both go through run_capture, which turns a
 * failed command into an empty optional. The ingest then knows its server only by the process id
 * the script printed, so stopping it means signalling that id and polling until it no longer
 * exists.
 */
#include "support/media_util.hpp"

#include <fstream>
#include <iterator>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace zx::test {

std::shared_ptr<const CapturedFrame> synthetic_frame(std::uint32_t w, std::uint32_t h, int index, std::int64_t pts_us) {
  auto px = std::make_shared<PixelBuffer>(static_cast<std::size_t>(w) * h * 4);
  std::uint8_t* p = px->data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Bars are 16 pixels wide and move left by 8 pixels per index. At x = 0, index 0 gives bar 0
      // and index 7 gives (0 + 56) / 16 = bar 3.
      const std::uint32_t v = (x + static_cast<std::uint32_t>(index) * 8) / 16;
      *p++ = static_cast<std::uint8_t>(v * 37);
      *p++ = static_cast<std::uint8_t>(y * 255 / (h ? h : 1));
      *p++ = static_cast<std::uint8_t>(v * 91 + index);
      *p++ = 255;
    }
  }
  auto f = std::make_shared<CapturedFrame>();
  f->pixels = px;
  f->pts_us = pts_us;
  f->width = w;
  f->height = h;
  return f;
}

std::shared_ptr<const AudioChunk> synthetic_audio(std::uint64_t first_frame, std::size_t frames, std::uint16_t channels,
                                                  std::uint32_t rate) {
  auto c = std::make_shared<AudioChunk>();
  c->frame = first_frame;
  c->sample_rate = rate;
  c->channels = channels;
  c->samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase comes from the absolute frame number, so a chunk starting at 480 continues the
    // wave of the one that covered 0 to 479 without a jump.
    const float s = 0.3f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(first_frame + i) / rate);
    for (std::uint16_t ch = 0; ch < channels; ++ch) c->samples[i * channels + ch] = s;
  }
  return c;
}

// Reads until end of file, so it returns only when no process holds the command's output open any
// more; a server left running must not keep it. `status` receives the raw wait status (exit code 1
// reads as 256), also when the result is nullopt, but stays untouched if popen fails.
std::optional<std::string> run_capture(const std::string& cmd, int* status) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  const int st = pclose(f);
  if (status) *status = st;
  if (st != 0) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> ffprobe(const std::filesystem::path& file, bool count_frames) {
  std::string cmd = "ffprobe -v error -print_format json -show_streams -show_format ";
  if (count_frames) cmd += "-count_frames ";
  cmd += "'" + file.string() + "' 2>/dev/null";
  auto out = run_capture(cmd);
  if (!out) return std::nullopt;
  try {
    return nlohmann::json::parse(*out);
  } catch (...) {
    return std::nullopt;
  }
}

nlohmann::json probe_stream(const nlohmann::json& probe, const std::string& type) {
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == type) return s;
  }
  // Becomes a JSON null, which callers can test with is_null().
  return nullptr;
}

bool poll_until(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so `done` is asked at least once even with `ms` at 0.
  return done();
}

std::string project_root() {
  // Given by the build: a compiler cache may turn __FILE__ into a relative path.
  return ZEMLOX_SOURCE_DIR;
}

std::unique_ptr<RtmpIngest> RtmpIngest::start(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string cmd = "bash -c 'source \"" + project_root() + "/scripts/services/nginx-rtmp.sh\" && nginx_rtmp_instance \"" +
                          dir.string() + "\"'";
  auto out = run_capture(cmd);
  if (!out) return nullptr;
  std::istringstream in(*out);
  auto ing = std::unique_ptr<RtmpIngest>(new RtmpIngest());
  ing->dir_ = dir;
  // The script must print process id, port and TLS port in this order. If only the id can be read,
  // dropping `ing` here still stops that process through the destructor.
  if (!(in >> ing->pid_ >> ing->port_ >> ing->tls_port_)) return nullptr;
  return ing;
}

void RtmpIngest::kill() {
  // Zero means no process. Without this check kill(0, ...) would signal the test's own process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Not our child (started through bash): wait until it is gone.
  poll_until([&] { return ::kill(pid_, 0) != 0; }, 5000);
  pid_ = 0;
}

RtmpIngest::~RtmpIngest() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Signal 0 only tests whether the process exists. It gets up to 5 seconds to end by itself
    // before SIGKILL.
    poll_until([&] { return ::kill(pid_, 0) != 0; }, 5000);
    if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
  }
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zx::test

// Helpers for media tests: synthetic pictures and sound, ffprobe, and a
// private RTMP ingest (nginx) started from the project's service recipe.
#pragma once

#include "media/frames.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx::test {

// A BGRx picture whose content changes with `index` (moving bars).
std::shared_ptr<const CapturedFrame> synthetic_frame(std::uint32_t w, std::uint32_t h, int index,
                                                     std::int64_t pts_us = 0);
// `frames` stereo sample frames of a 440 Hz tone starting at `first_frame`.
std::shared_ptr<const AudioChunk> synthetic_audio(std::uint64_t first_frame, std::size_t frames,
                                                  std::uint16_t channels = 2, std::uint32_t rate = 48000);

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> run_capture(const std::string& cmd, int* status = nullptr);

// The whole file as bytes (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& file);

// ffprobe -show_streams -show_format (-count_frames) of a file as JSON.
std::optional<nlohmann::json> ffprobe(const std::filesystem::path& file, bool count_frames = true);
// The first stream of `type` ("video" / "audio") in a probe.
nlohmann::json probe_stream(const nlohmann::json& probe, const std::string& type);

// Polls `done` every few milliseconds until it holds or `ms` pass.
bool poll_until(const std::function<bool()>& done, int ms);

std::string project_root();

// A private nginx RTMP ingest (with RTMPS) in a temporary folder.
class RtmpIngest {
 public:
  // nullptr when nginx cannot be started here.
  static std::unique_ptr<RtmpIngest> start(const std::filesystem::path& dir);
  ~RtmpIngest();
  void kill();
  std::string rtmp_url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }
  std::string rtmps_url() const { return "rtmps://127.0.0.1:" + std::to_string(tls_port_) + "/live"; }
  std::filesystem::path recording(const std::string& key) const { return dir_ / "rec" / (key + ".flv"); }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  int pid_ = 0;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace zx::test

// An encoder stand-in that records what the worker hands it.
#pragma once

#include "media/encoder.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zx::media::test {

class RecordingSink : public EncoderSink {
 public:
  struct Audio {
    std::int64_t pos;
    std::vector<float> samples;
  };
  int push_video_frame(std::int64_t ts, const std::uint8_t* data, std::size_t len, std::uint32_t, std::uint32_t) override {
    if (before_video) before_video();
    std::lock_guard<std::mutex> lock(mu);
    if (throw_on_video) throw std::runtime_error("codec exploded");
    if (fail_video_at >= 0 && static_cast<int>(video.size()) == fail_video_at) return AVERROR(EIO);
    video.push_back(ts);
    keys.saw(ts);
    if (keys.due(ts)) {
      keys.keyed(ts);
      keyframes.push_back(ts);
    }
    video_data.push_back(data);
    bool black = data != nullptr;
    for (std::size_t i = 0; black && i + 3 < len; i += 4) black = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0;
    video_black.push_back(black);
    return 0;
  }
  int push_audio_frame(std::int64_t pos, const float* s, std::size_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_audio) return AVERROR(EIO);
    audio.push_back({pos, std::vector<float>(s, s + n)});
    return 0;
  }
  std::optional<std::int64_t> keyframe_due_us() const override {
    std::lock_guard<std::mutex> lock(mu);
    return keys.next_due_us();
  }
  std::uint64_t take_bytes_written() override { return bytes.exchange(0); }
  void finalize() override { finalized = true; }
  std::vector<std::int64_t> keyframe_ts() {
    std::lock_guard<std::mutex> lock(mu);
    return keyframes;
  }

  std::vector<std::int64_t> video_ts() {
    std::lock_guard<std::mutex> lock(mu);
    return video;
  }
  std::vector<std::int64_t> audio_pos() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::int64_t> out;
    for (const auto& a : audio) out.push_back(a.pos);
    return out;
  }

  // Stereo frames of silence (runs of a millisecond or more of exact zeros,
  // what a fill writes) between the first and the last sound received.
  std::int64_t silence_inside() {
    const auto quiet = quiet_frames();
    std::size_t first = 0, last = quiet.size();
    while (first < quiet.size() && quiet[first]) ++first;
    while (last > first && quiet[last - 1]) --last;
    return silent_in(quiet, first, last);
  }
  // Stereo frames received that are not such silence.
  std::int64_t sound_frames() {
    const auto quiet = quiet_frames();
    return static_cast<std::int64_t>(quiet.size()) - silent_in(quiet, 0, quiet.size());
  }

  std::vector<bool> quiet_frames() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<bool> quiet;
    for (const auto& a : audio)
      for (std::size_t i = 0; i + 1 < a.samples.size(); i += 2) quiet.push_back(a.samples[i] == 0.0f && a.samples[i + 1] == 0.0f);
    return quiet;
  }
  static std::int64_t silent_in(const std::vector<bool>& quiet, std::size_t from, std::size_t to) {
    std::int64_t total = 0;
    for (std::size_t i = from; i < to;) {
      std::size_t j = i;
      while (j < to && quiet[j]) ++j;
      if (j - i >= 48) total += static_cast<std::int64_t>(j - i);
      i = j > i ? j : i + 1;
    }
    return total;
  }

  mutable std::mutex mu;
  std::vector<std::int64_t> video;
  // The keyframes a 30 fps encoder would make of the pictures.
  KeyframeSchedule keys{30};
  std::vector<std::int64_t> keyframes;
  std::vector<bool> video_black;  // per picture: every pixel black
  std::vector<const std::uint8_t*> video_data;  // per picture: its pixels
  // Called on the worker's thread as each picture comes in (a test may
  // hold the encoder up there); set it before the first picture.
  std::function<void()> before_video;
  std::vector<Audio> audio;
  int fail_video_at = -1;
  bool throw_on_video = false;
  bool fail_audio = false;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> finalized{false};
};

}  // namespace zx::media::test

namespace zx::media::test {
// Hands the worker a sink the test keeps after the worker has let go of it.
class SinkProxy : public EncoderSink {
 public:
  explicit SinkProxy(std::shared_ptr<RecordingSink> s) : s_(std::move(s)) {}
  int push_video_frame(std::int64_t ts, const std::uint8_t* d, std::size_t n, std::uint32_t w, std::uint32_t h) override {
    return s_->push_video_frame(ts, d, n, w, h);
  }
  int push_audio_frame(std::int64_t pos, const float* s, std::size_t n) override { return s_->push_audio_frame(pos, s, n); }
  std::optional<std::int64_t> keyframe_due_us() const override { return s_->keyframe_due_us(); }
  std::uint64_t take_bytes_written() override { return s_->take_bytes_written(); }
  void finalize() override { s_->finalize(); }

 private:
  std::shared_ptr<RecordingSink> s_;
};
}  // namespace zx::media::test

// Media audio uploaded by the pages, mixed into the program audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zx {

class MediaAudioMixer {
 public:
  MediaAudioMixer(std::uint32_t sample_rate, std::uint16_t channels)
      : sample_rate_(sample_rate), channels_(channels) {}

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  // At most 2 s of audio is kept; older samples go first.
  std::size_t max_samples() const { return 2u * sample_rate_ * channels_; }

  // Appends interleaved samples in the mixer's format.
  void push(const float* samples, std::size_t count);
  void push(const std::vector<float>& samples) { push(samples.data(), samples.size()); }
  void flush();
  std::size_t queued() const;

  // Adds queued media audio into `buf` (interleaved, the mixer's format),
  // consuming what it mixes. With `discard_only`, consumes the same amount
  // without touching `buf` (the microphone flag is set).
  void mix_into(float* buf, std::size_t count, bool discard_only);

 private:
  const std::uint32_t sample_rate_;
  const std::uint16_t channels_;
  mutable std::mutex mu_;
  std::deque<float> queue_;
};

// The current mixer (empty until a capture sets one up) and the microphone flag.
struct AudioMixerState {
  std::shared_ptr<std::atomic<bool>> mic_enabled = std::make_shared<std::atomic<bool>>(false);
  struct Slot {
    std::mutex mu;
    std::shared_ptr<MediaAudioMixer> mixer;
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

}  // namespace zx

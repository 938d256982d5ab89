// Media audio uploaded by the pages (the /audio-mix route), queued and mixed
// into every audio buffer of the shared capture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zx {

class MediaAudioMixer {
 public:
  // `mic_enabled` is the shared flag of AudioMixerState: while it is set the
  // input sound passes unchanged and media audio is discarded at the same pace.
  MediaAudioMixer(std::uint32_t sample_rate, std::uint16_t channels,
                  std::shared_ptr<std::atomic<bool>> mic_enabled);
  // A mixer with a flag of its own (clear).
  MediaAudioMixer(std::uint32_t sample_rate, std::uint16_t channels);

  static std::shared_ptr<MediaAudioMixer> create(std::uint32_t sample_rate, std::uint16_t channels,
                                                 std::shared_ptr<std::atomic<bool>> mic_enabled) {
    return std::make_shared<MediaAudioMixer>(sample_rate, channels, std::move(mic_enabled));
  }

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  // At most 2 s of audio is kept; the oldest samples go first.
  std::size_t max_samples() const { return max_samples_; }
  const std::shared_ptr<std::atomic<bool>>& mic_enabled() const { return mic_enabled_; }

  // Appends interleaved samples in the mixer's format; may wait for the lock.
  void push(const float* samples, std::size_t count);
  void push(const std::vector<float>& samples) { push(samples.data(), samples.size()); }
  // Empties the queue; may wait for the lock.
  void flush();
  // Queued samples (all channels); 0 when the lock is busy. Never waits.
  std::size_t buffer_fill() const;
  // Queued samples; waits for the lock.
  std::size_t queued() const;

  // Called once for every audio buffer of the capture (`count` interleaved
  // samples of `out_channels` channels). Never waits and never allocates.
  // Flag clear: the buffer is replaced by queued media audio (silence when
  // none), each sample clamped to [-1, 1]. Flag set: the buffer is left
  // alone and as many frames of media audio are discarded.
  void mix_into(float* out, std::size_t count, std::uint16_t out_channels);
  void mix_into(std::vector<float>& out, std::uint16_t out_channels) {
    mix_into(out.data(), out.size(), out_channels);
  }

 private:
  bool try_lock_briefly() const;
  void drop_front_locked(std::size_t n);
  float pop_front_locked();

  const std::uint32_t sample_rate_;
  const std::uint16_t channels_;
  const std::size_t max_samples_;
  const std::shared_ptr<std::atomic<bool>> mic_enabled_;

  mutable std::mutex mu_;
  // Ring buffer: `size_` samples starting at `head_`.
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The current mixer (empty until a capture sets one up) and the microphone flag.
struct AudioMixerState {
  std::shared_ptr<std::atomic<bool>> mic_enabled = std::make_shared<std::atomic<bool>>(false);
  struct Slot {
    std::mutex mu;
    std::shared_ptr<MediaAudioMixer> mixer;
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  std::shared_ptr<MediaAudioMixer> mixer() const {
    std::lock_guard<std::mutex> lock(slot->mu);
    return slot->mixer;
  }
  // Stores `m` in the slot, replacing the previous mixer (null empties it).
  void set_mixer(std::shared_ptr<MediaAudioMixer> m) {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->mixer = std::move(m);
  }
};

}  // namespace zx

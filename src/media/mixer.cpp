/*
 * Queues interleaved float samples in a ring buffer and plays them into output buffers, converting
 * the channel count on the way. push appends at the tail and mix_into takes whole frames from the
 * head, so both sides share ring_, head_ and size_ under mu_. push may wait for that lock and may
 * allocate, while mix_into tries it only briefly and otherwise goes without queued audio. The
 * methods ending in _locked expect the caller to hold mu_.
 */
#include "media/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace zx {

namespace {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr std::size_t kMaxChannels = 8;

// Clamps to [-1, 1]; a value that is no number becomes silence.
inline float clamp_sample(float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; }

}  // namespace

// At 48000 Hz and 2 channels the limit is 192000 samples and the ring starts with room for 48000.
// A rate or channel count of zero makes the limit 0, and push then ignores its input.
MediaAudioMixer::MediaAudioMixer(std::uint32_t sample_rate, std::uint16_t channels,
                                 std::shared_ptr<std::atomic<bool>> mic_enabled)
    : sample_rate_(sample_rate),
      channels_(channels),
      max_samples_(2u * static_cast<std::size_t>(sample_rate) * channels),
      mic_enabled_(mic_enabled ? std::move(mic_enabled) : std::make_shared<std::atomic<bool>>(false)) {
  const std::size_t half_second = static_cast<std::size_t>(sample_rate) * channels / 2;
  ring_.resize(static_cast<std::size_t>(sample_rate) * channels > 1 ? half_second : 0);
}

MediaAudioMixer::MediaAudioMixer(std::uint32_t sample_rate, std::uint16_t channels)
    : MediaAudioMixer(sample_rate, channels, nullptr) {}

void MediaAudioMixer::drop_front_locked(std::size_t n) {
  n = std::min(n, size_);
  // An empty ring would make the modulo below divide by zero.
  if (ring_.empty()) return;
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

// An underrun yields silence and leaves the head where it is, so a frame cut short is filled up
// with zeros.
float MediaAudioMixer::pop_front_locked() {
  if (size_ == 0) return 0.0f;
  const float v = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return v;
}

void MediaAudioMixer::push(const float* samples, std::size_t count) {
  if (count == 0 || max_samples_ == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // One push larger than the limit keeps its newest samples only.
  if (count > max_samples_) {
    samples += count - max_samples_;
    count = max_samples_;
  }
  // Makes room by dropping the oldest samples, so the total fits the limit and the capped capacity
  // below is always enough.
  if (size_ + count > max_samples_) drop_front_locked(size_ + count - max_samples_);
  if (size_ + count > ring_.size()) {
    // Grow (at most to the limit), unrolling the ring into the new storage.
    std::size_t cap = std::max<std::size_t>(ring_.size(), 1024);
    while (cap < size_ + count) cap *= 2;
    // With a 192000 limit, a ring of 48000 needing 100000 doubles to 96000, then to 192000.
    cap = std::min(cap, max_samples_);
    std::vector<float> grown(cap);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(grown);
    head_ = 0;
  }
  std::size_t tail = (head_ + size_) % ring_.size();
  for (std::size_t i = 0; i < count; ++i) {
    // A sample that is no number (NaN, infinity) is silence from here on.
    ring_[tail] = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    if (++tail == ring_.size()) tail = 0;
  }
  size_ += count;
}

void MediaAudioMixer::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  head_ = 0;
  size_ = 0;
}

std::size_t MediaAudioMixer::buffer_fill() const {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  return size_;
}

std::size_t MediaAudioMixer::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

// On true the caller holds mu_ and must adopt it, as mix_into does with adopt_lock.
bool MediaAudioMixer::try_lock_briefly() const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) cpu_pause();
    if (mu_.try_lock()) return true;
  }
  return false;
}

void MediaAudioMixer::mix_into(float* out, std::size_t count, std::uint16_t out_channels) {
  if (out_channels == 0 || count == 0 || channels_ == 0) return;
  const std::size_t frames = count / out_channels;

  if (mic_enabled_->load(std::memory_order_relaxed)) {
    // The input passes unchanged; the media audio of as many frames is discarded.
    if (!try_lock_briefly()) return;
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    drop_front_locked(std::min(size_, frames * channels_));
    return;
  }

  // Cleared before the lock is tried, so a busy lock gives silence instead of the input sound.
  std::fill(out, out + count, 0.0f);
  if (!try_lock_briefly()) return;
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  if (frames == 0) return;

  const std::size_t src_ch = std::min<std::size_t>(channels_, kMaxChannels);
  float frame[kMaxChannels];
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < src_ch; ++c) frame[c] = pop_front_locked();
    // Channels of the source beyond the scratch are consumed unused.
    for (std::size_t c = src_ch; c < channels_; ++c) pop_front_locked();
    // Samples after the last whole frame keep the silence written above.
    float* o = out + f * out_channels;
    if (out_channels == channels_) {
      for (std::size_t j = 0; j < out_channels; ++j) {
        o[j] = clamp_sample(o[j] + (j < src_ch ? frame[j] : 0.0f));
      }
    } else if (out_channels == 1) {
      float sum = 0;
      for (std::size_t c = 0; c < src_ch; ++c) sum += frame[c];
      // Averages the channels: stereo 0.5 and 0.3 become 0.4.
      o[0] = clamp_sample(o[0] + sum / static_cast<float>(channels_));
    } else {
      for (std::size_t k = 0; k < out_channels; ++k) {
        // Source channels repeat in turn: mono fills both sides of stereo, and stereo into four
        // gives 0, 1, 0, 1. With fewer outputs than sources, the later source channels go unheard.
        o[k] = clamp_sample(o[k] + frame[k % src_ch]);
      }
    }
  }
}

}  // namespace zx

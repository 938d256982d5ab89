#include "media/mixer.hpp"

#include <algorithm>

namespace zx {

void MediaAudioMixer::push(const float* samples, std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t cap = max_samples();
  if (count >= cap) {
    queue_.clear();
    queue_.insert(queue_.end(), samples + (count - cap), samples + count);
    return;
  }
  const std::size_t total = queue_.size() + count;
  if (total > cap) queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(total - cap));
  queue_.insert(queue_.end(), samples, samples + count);
}

void MediaAudioMixer::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.clear();
}

std::size_t MediaAudioMixer::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void MediaAudioMixer::mix_into(float* buf, std::size_t count, bool discard_only) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t n = std::min(count, queue_.size());
  if (!discard_only) {
    for (std::size_t i = 0; i < n; ++i) buf[i] += queue_[i];
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
}

}  // namespace zx

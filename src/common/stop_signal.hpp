// One-shot stop signal: set once, seen by every waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zx {

class StopSignal {
 public:
  // Returns true for the call that actually raised the signal.
  bool stop() {
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
    return true;
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // True when stopped before the timeout ran out.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stopped(); });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped(); });
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace zx

// One-shot hand-over of a single value between threads. The receiver learns
// whether a value came, the sender went away without one, or its wait timed
// out on the given clock.
#pragma once

#include "common/clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace zx::media {

template <typename T>
class OneShotState {
 public:
  void send(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_ || closed_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value() || closed_;
  }

  enum class Status { Value, Closed, Timeout };
  struct Outcome {
    Status status;
    std::optional<T> value;
  };

  // Waits for a value or the sender's end, at most `timeout` on `clock`.
  Outcome wait(Clock& clock, Clock::duration timeout) {
    const bool real = dynamic_cast<SystemClock*>(&clock) != nullptr;
    const auto deadline = clock.now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    while (!value_ && !closed_) {
      const auto now = clock.now();
      if (now >= deadline) return {Status::Timeout, std::nullopt};
      const auto step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5));
      if (real) {
        cv_.wait_for(lock, step);
      } else {
        lock.unlock();
        clock.sleep_for(step);
        lock.lock();
      }
    }
    return take_locked();
  }
  // Waits without a limit.
  Outcome wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    return take_locked();
  }

 private:
  Outcome take_locked() {
    if (value_) {
      Outcome o{Status::Value, std::move(value_)};
      value_.reset();
      closed_ = true;
      return o;
    }
    return {Status::Closed, std::nullopt};
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

// The sending end: sending or destroying it ends the one-shot.
template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { reset(); }
  void send(T v) {
    if (!s_) return;
    s_->send(std::move(v));
    s_->close();
    s_.reset();
  }
  void reset() {
    if (s_) s_->close();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, std::shared_ptr<OneShotState<T>>> make_oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), s};
}

}  // namespace zx::media

// Bounded multi-producer channel. Real-time producers use try_send and count
// a drop when the channel is full; consumers block in recv with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zx {

enum class SendResult { Ok, Full, Closed };

// Lets one reader wait on several channels at once: each channel given the
// waker rings it after every send and on close. The reader notes seen(),
// checks its channels, and waits for a ring newer than what it noted.
class Waker {
 public:
  void ring() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  std::uint64_t seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
  }
  // False when `deadline` passed without a ring after `seen`.
  template <typename TimePoint>
  bool wait_until(std::uint64_t seen, TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return seq_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
};

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Never waits: Full when at capacity, Closed once close() was called.
  SendResult try_send(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return SendResult::Closed;
      if (queue_.size() >= capacity_) return SendResult::Full;
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    ring();
    return SendResult::Ok;
  }

  // Waits for room; false once the channel is closed.
  bool send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    room_cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_one();
    ring();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> lock(mu_);
    return pop_locked();
  }

  // Waits until an item arrives, the channel is closed and drained, or the
  // timeout passes (nullopt in the last two cases).
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  // Waits until an item arrives or the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
    ring();
  }

  // From now on every send and the close ring `w` (one waker per channel).
  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(w);
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void ring() {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      w = waker_;
    }
    if (w) w->ring();
  }

  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    room_cv_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

template <typename T>
using ChannelPtr = std::shared_ptr<BoundedChannel<T>>;

template <typename T>
ChannelPtr<T> make_channel(std::size_t capacity) {
  return std::make_shared<BoundedChannel<T>>(capacity);
}

}  // namespace zx

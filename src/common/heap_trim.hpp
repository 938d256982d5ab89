// Handing freed heap memory back to the system after large buffers have gone.
//
// glibc keeps what it frees: chunks freed inside its arenas stay resident,
// and once a large mapped block is freed it serves later blocks of that size
// from the arenas instead of mapping them. A burst of megabyte messages
// would so leave the process at its peak size long after the messages are
// gone. Code that frees large buffers tells a HeapTrim how many bytes went;
// once they add up to `threshold` and nothing more has gone for `quiet`, the
// heap is trimmed (malloc_trim) on a worker, so no run-time thread waits for
// it and a steady stream of large buffers is never trimmed in the middle.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zx {

class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
 public:
  static constexpr std::size_t kThreshold = 4u << 20;
  static constexpr std::chrono::milliseconds kQuiet{250};

  // Timers run on `io`, the trim itself on `workers`.
  static std::shared_ptr<HeapTrim> create(boost::asio::io_context& io, boost::asio::io_context& workers,
                                          std::size_t threshold = kThreshold,
                                          std::chrono::milliseconds quiet = kQuiet);

  // `bytes` of large buffers were freed (any thread).
  void released(std::size_t bytes);
  // Trims done so far.
  std::uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  HeapTrim(boost::asio::io_context& io, boost::asio::io_context& workers, std::size_t threshold,
           std::chrono::milliseconds quiet)
      : timer_(io), workers_(workers), threshold_(threshold), quiet_(quiet) {}
  void arm_locked(std::chrono::steady_clock::duration after);
  void fire();

  std::mutex mu_;
  boost::asio::steady_timer timer_;
  boost::asio::io_context& workers_;
  const std::size_t threshold_;
  const std::chrono::milliseconds quiet_;
  std::size_t pending_ = 0;  // bytes freed since the last trim
  std::chrono::steady_clock::time_point last_{};
  bool armed_ = false;
  std::atomic<std::uint64_t> trims_{0};
};

}  // namespace zx

/*
 * Adds up the bytes reported as freed and, past the threshold, arms one timer that stands for the
 * releases that follow. When it fires, it either waits out the remaining quiet or clears the count
 * and posts the trim to the workers. The mutex guards the count, the last time and the armed flag;
 * handlers hold weak pointers, so pending work does not keep the object alive.
 */
#include "common/heap_trim.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

namespace zx {

std::shared_ptr<HeapTrim> HeapTrim::create(boost::asio::io_context& io, boost::asio::io_context& workers,
                                           std::size_t threshold, std::chrono::milliseconds quiet) {
  return std::shared_ptr<HeapTrim>(new HeapTrim(io, workers, threshold, quiet));
}

void HeapTrim::released(std::size_t bytes) {
  if (!bytes) return;
  std::lock_guard<std::mutex> lock(mu_);
  pending_ += bytes;
  last_ = std::chrono::steady_clock::now();
  if (!armed_ && pending_ >= threshold_) arm_locked(quiet_);
}

void HeapTrim::arm_locked(std::chrono::steady_clock::duration after) {
  armed_ = true;
  timer_.expires_after(after);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire();
  });
}

void HeapTrim::fire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto quiet_for = std::chrono::steady_clock::now() - last_;
    if (quiet_for < quiet_) {
      // With a quiet of 250 ms and the last release 100 ms ago, this waits 150 ms more.
      arm_locked(quiet_ - quiet_for);  // still going: wait for the quiet
      return;
    }
    armed_ = false;
    pending_ = 0;
  }
  boost::asio::post(workers_, [weak = weak_from_this()] {
    ::malloc_trim(0);
    if (auto self = weak.lock()) self->trims_.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace zx

// Periodic timer on the asynchronous run time: calls `tick` every `period`
// until stop() (or destruction). Ticks never overlap; a slow tick delays the
// next one instead of queueing several.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zx {

class PeriodicTimer : public std::enable_shared_from_this<PeriodicTimer> {
 public:
  static std::shared_ptr<PeriodicTimer> start(boost::asio::io_context& io,
                                              std::chrono::milliseconds period,
                                              std::function<void()> tick);
  void stop();
  ~PeriodicTimer();

 private:
  PeriodicTimer(boost::asio::io_context& io, std::chrono::milliseconds period,
                std::function<void()> tick);
  void arm();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::function<void()> tick_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zx

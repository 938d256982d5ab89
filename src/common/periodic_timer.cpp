/*
 * Runs a callback at a steady pace by arming a one-shot timer again after each tick. start() and
 * stop() only post to the timer's executor, where arming, ticking and cancelling take place.
 */
#include "common/periodic_timer.hpp"

#include <boost/asio/post.hpp>

namespace zx {

PeriodicTimer::PeriodicTimer(boost::asio::io_context& io, std::chrono::milliseconds period,
                             std::function<void()> tick)
    : timer_(io), period_(period), tick_(std::move(tick)) {}

PeriodicTimer::~PeriodicTimer() = default;

std::shared_ptr<PeriodicTimer> PeriodicTimer::start(boost::asio::io_context& io,
                                                    std::chrono::milliseconds period,
                                                    std::function<void()> tick) {
  auto t = std::shared_ptr<PeriodicTimer>(new PeriodicTimer(io, period, std::move(tick)));
  t->next_ = std::chrono::steady_clock::now() + period;
  // This handler owns the timer until it is first armed; the wait itself holds only a weak
  // pointer, so dropping the last owner ends the ticks.
  boost::asio::post(t->timer_.get_executor(), [t] { t->arm(); });
  return t;
}

void PeriodicTimer::arm() {
  if (stopped_) return;
  timer_.expires_at(next_);
  std::weak_ptr<PeriodicTimer> weak = shared_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->stopped_) return;
    self->tick_();
    const auto now = std::chrono::steady_clock::now();
    self->next_ += self->period_;
    // With a period of 100 ms, a tick due at 100 that ends at 350 is followed by one at 450, not
    // by those missed.
    if (self->next_ < now) self->next_ = now + self->period_;
    self->arm();
  });
}

void PeriodicTimer::stop() {
  auto self = shared_from_this();
  boost::asio::post(timer_.get_executor(), [self] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

}  // namespace zx

/*
 * Waits by polling: a condition is tested between sleeps on a clock, whose system version blocks
 * the thread and whose manual version moves its own time forward.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <thread>

namespace zx {

bool Clock::wait_for(const std::function<bool()>& done, duration timeout, duration poll) {
  const time_point deadline = now() + timeout;
  while (true) {
    if (done()) return true;
    const time_point t = now();
    // One last look, since done() may have turned true after the check above.
    if (t >= deadline) return done();
    sleep_for(std::min<duration>(poll, deadline - t));
  }
}

void SystemClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

void ManualClock::sleep_for(duration d) {
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  advance(d);
}

std::shared_ptr<Clock> system_clock_ptr() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock& default_clock() { return *system_clock_ptr(); }

}  // namespace zx

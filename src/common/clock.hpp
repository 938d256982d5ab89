// Injectable clock and sleeper. Production code takes a Clock& and never
// calls std::this_thread::sleep_for or steady_clock::now directly for its
// time-outs, so tests can run a 60 s time-out in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zx {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;

  // Waits until `done()` holds or `timeout` has passed on this clock;
  // `done` is checked at least every `poll`. Returns done()'s last value.
  bool wait_for(const std::function<bool()>& done, duration timeout,
                duration poll = std::chrono::milliseconds(2));
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override;
};

// A clock for tests: time moves only when advanced, and sleep_for advances
// it at once (after a tiny real pause so other threads make progress).
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load())); }
  void sleep_for(duration d) override;
  void advance(duration d) { ticks_.fetch_add(d.count()); }

 private:
  std::atomic<duration::rep> ticks_{0};
};

// The process-wide clock (a SystemClock unless a test replaced it).
Clock& default_clock();
std::shared_ptr<Clock> system_clock_ptr();

}  // namespace zx

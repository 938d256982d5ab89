// The display watcher: counts the displays every 2 s; on a change it tells
// the pages ("displays-changed") and moves the receiver to the recommended
// display. A change seen while an output is live is repeated once the
// outputs have stopped.
#pragma once

#include "shell/windows.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace zx {

class App;
class PeriodicTimer;

// The watcher's decision, without time or windows.
class DisplayWatch {
 public:
  // `initial`: the count at start (nullopt when the list could not be read: 1).
  explicit DisplayWatch(std::optional<std::size_t> initial) : last_(initial.value_or(1)) {}

  // One tick. `count`: nullopt when the list could not be read (counts as 0).
  // `output_active` is asked only when needed. Answers the count to act on,
  // or nullopt when nothing changed.
  template <typename ActiveFn>
  std::optional<std::size_t> tick(std::optional<std::size_t> count, ActiveFn output_active) {
    const std::size_t n = count.value_or(0);
    bool changed = n != last_;
    if (!changed) changed = n >= 2 && move_pending_ && !output_active();
    if (!changed) return std::nullopt;
    last_ = n;
    move_pending_ = n >= 2 ? output_active() : false;
    return n;
  }

  std::size_t last_count() const { return last_; }
  bool move_pending() const { return move_pending_; }

 private:
  std::size_t last_;
  bool move_pending_ = false;
};

inline constexpr std::chrono::milliseconds kDisplayWatchPeriod{2000};

// One tick of the running watcher: reads the list, and on a change emits
// "displays-changed" and posts the receiver move to the main thread.
void display_watch_tick(App& app, DisplayWatch& watch);
// Starts the watcher on the asynchronous run time; it runs until the timer
// is stopped (the application keeps it for its whole life).
std::shared_ptr<PeriodicTimer> start_display_watcher(App& app,
                                                     std::chrono::milliseconds period = kDisplayWatchPeriod);
// Drops the watcher the set-up step started (before the run time goes away).
void stop_display_watcher(App& app);
// Main thread: moves the receiver after a change of displays.
void replace_receiver_on_display_change(App& app, const std::vector<DisplayRecord>& displays, std::size_t count);

}  // namespace zx

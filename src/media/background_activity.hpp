// The process-wide activity that keeps the display awake while a recording
// or stream runs: counted, so it ends when the last user lets it go.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace zx {

// Adds one user; the first starts the activity (and the platform's inhibitor).
void begin_background_activity();
// Removes one user (never below zero); the last ends the activity.
void end_background_activity();
// Current count (for tests).
int background_activity_count();

// The platform layer may install what actually keeps the display awake.
struct ActivityInhibitor {
  std::function<bool()> start;  // true when the inhibition took hold
  std::function<void()> stop;
};
void set_activity_inhibitor(ActivityInhibitor inhibitor);

// One pipeline's share of the activity: taken at most once and given back at
// most once, whichever of the pipeline's ends comes first. A hold given back
// before it was taken is never taken afterwards.
class ActivityHold {
 public:
  void take() {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1)) begin_background_activity();
  }
  void release() {
    const int prev = state_.exchange(2);
    if (prev == 1) end_background_activity();
  }
  bool held() const { return state_.load() == 1; }

 private:
  std::atomic<int> state_{0};  // 0 not taken, 1 held, 2 given back
};

}  // namespace zx

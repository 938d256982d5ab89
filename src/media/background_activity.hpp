// A pipeline's share of the counted activity that keeps the display awake
// while a recording or stream runs (the process shim holds the count).
#pragma once

#include "core/process_shim.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace zx {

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

// Where in the picture period a capture reads the window, against where the
// window is drawn.
//
// A window that changes at the capture's own rate (a clip playing at the
// output's frame rate) is drawn once a period, each time at about the same
// place in it. Read on a schedule of its own that falls near the drawings,
// the capture sees two drawings between some reads and none between others:
// one picture is never read and the one before it is read twice, several
// times a second once the machine is busy and the drawings wander. So, while
// the drawings keep a steady place in the period, each read is moved a
// little towards the middle between two drawings. Drawings at any other rate
// (none, twice a period, irregular) leave the schedule as it is.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace caplet {

class DrawPhase {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DrawPhase(Clock::duration period);

  // The window was drawn at `t` (the several reports of one drawing, within
  // a few milliseconds of each other, count once).
  void drawn(Clock::time_point t);

  // How far the read due at `due` is to be moved (added to it): at most a
  // thirty-second of the period either way, none while the drawings keep no
  // steady place or none came for a while.
  Clock::duration adjust(Clock::time_point due) const;

 private:
  // The place of `t` in the period, from 0 to 1.
  double place(Clock::time_point t) const;

  static constexpr std::size_t kKept = 16;     // the drawings looked at
  static constexpr std::size_t kEnough = 12;   // fewer: no move
  Clock::duration period_;
  std::array<double, kKept> places_{};
  std::size_t count_ = 0, next_ = 0;
  Clock::time_point last_{};
};

}  // namespace caplet

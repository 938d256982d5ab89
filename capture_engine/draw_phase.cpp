#include "capture_engine/draw_phase.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace caplet {

namespace {

// The reports of one drawing (an area drawn in several requests) come
// within this of each other.
constexpr std::chrono::milliseconds kSameDrawing{4};
// Drawings further apart than this many periods: the window stood still,
// and where its next drawings fall is not known.
constexpr int kStillPeriods = 8;
// Without a drawing for this long, the reads stay where they are. Longer
// than a still window needs: the reports of the drawings may be read only
// once a second, in a batch.
constexpr std::chrono::seconds kStale{2};
// How steady the drawings' place must be (the length of their mean on the
// circle of the period: 1 all at one place, about 0 spread evenly). Drawings
// that wobble by up to 5 ms (a busy machine) keep it above 0.6.
constexpr double kSteady = 0.5;
// The part of the distance to the middle taken with each read, and the most
// of the period one read moves.
constexpr double kGain = 0.25;
constexpr double kMostMove = 1.0 / 32;

}  // namespace

DrawPhase::DrawPhase(Clock::duration period) : period_(period) {}

double DrawPhase::place(Clock::time_point t) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto p = std::chrono::duration_cast<std::chrono::nanoseconds>(period_).count();
  if (p <= 0) return 0;
  const auto r = ((ns % p) + p) % p;
  return static_cast<double>(r) / static_cast<double>(p);
}

void DrawPhase::drawn(Clock::time_point t) {
  if (count_) {
    if (t < last_ + kSameDrawing) return;  // the same drawing, or an older one
    if (t - last_ > kStillPeriods * period_) count_ = next_ = 0;
  }
  places_[next_] = place(t);
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
  last_ = t;
}

DrawPhase::Clock::duration DrawPhase::adjust(Clock::time_point due) const {
  if (count_ < kEnough || due - last_ > kStale) return Clock::duration::zero();
  double c = 0, s = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    c += std::cos(2 * std::numbers::pi * places_[i]);
    s += std::sin(2 * std::numbers::pi * places_[i]);
  }
  if (std::hypot(c, s) / static_cast<double>(count_) < kSteady) return Clock::duration::zero();
  const double drawings = std::atan2(s, c) / (2 * std::numbers::pi);
  // From the read's place to the middle between drawings, the short way
  // round: from -1/2 to 1/2 of the period.
  double e = drawings + 0.5 - place(due);
  e -= std::floor(e + 0.5);
  const double move = std::clamp(e * kGain, -kMostMove, kMostMove);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      move * std::chrono::duration<double>(period_).count()));
}

}  // namespace caplet

// The capture's reads against the window's drawings: a window drawn at the
// capture's own rate has every drawing read once the reads have moved
// between the drawings; any other drawing leaves the reads where they are.
#include "capture_engine/draw_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using caplet::DrawPhase;
using Clock = DrawPhase::Clock;
using namespace std::chrono_literals;

namespace {

constexpr Clock::duration kPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 30));

// A small repeatable spread of drawing times, from -spread to +spread.
struct Wobble {
  std::uint32_t state = 12345;
  Clock::duration next(Clock::duration spread) {
    state = state * 1664525u + 1013904223u;
    const double unit = static_cast<double>(state >> 8) / static_cast<double>(1u << 24);  // 0..1
    return std::chrono::duration_cast<Clock::duration>(spread * (2 * unit - 1));
  }
};

struct Reads {
  int drawings = 0;     // drawings in the counted stretch
  int fresh = 0;        // reads in it that found a drawing not read before
  int moved = 0;        // reads that were moved
  Clock::duration largest_move{};
};

// Reads on the capture's schedule (each due time moved as the engine moves
// it, unless `fixed`) while the window is drawn at `drawings`; the first
// `settle` reads are not counted.
Reads read(const std::vector<Clock::time_point>& drawings, Clock::time_point start, int reads, int settle, bool fixed) {
  DrawPhase phase(kPeriod);
  Reads r;
  std::size_t next = 0;
  Clock::time_point due = start;
  for (int i = 0; i < reads; ++i) {
    int drawn = 0;
    while (next < drawings.size() && drawings[next] <= due) {
      phase.drawn(drawings[next++]);
      ++drawn;
    }
    if (i >= settle) {
      r.drawings += drawn;
      if (drawn) ++r.fresh;
    }
    due += kPeriod;
    const auto move = phase.adjust(due);
    if (move != Clock::duration::zero()) ++r.moved;
    r.largest_move = std::max(r.largest_move, move < Clock::duration::zero() ? -move : move);
    if (!fixed) due += move;
  }
  return r;
}

// Drawings every `every`, the first at `first`, each off by up to `spread`.
std::vector<Clock::time_point> drawn_every(Clock::time_point first, Clock::duration every, int n,
                                           Clock::duration spread) {
  std::vector<Clock::time_point> out;
  Wobble w;
  for (int i = 0; i < n; ++i) out.push_back(first + i * every + w.next(spread));
  return out;
}

const Clock::time_point kStart = Clock::time_point{} + 1000 * kPeriod;

}  // namespace

TEST(DrawPhase, DrawingsAtTheCapturesRateAreEachReadOnceTheReadsMoveBetweenThem) {
  struct Case {
    std::string name;
    Clock::duration after_read;  // where the drawings fall, after a read
    Clock::duration spread;
  };
  const Case cases[] = {
      {"drawn just after each read, held back by a busy machine", 1ms, 5ms},
      {"drawn just before each read", kPeriod - 2ms, 4ms},
      {"drawn right at the reads", 0ms, 6ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drawings = drawn_every(kStart + c.after_read, kPeriod, 900, c.spread);
    const Reads moved = read(drawings, kStart, 900, 120, false);
    EXPECT_GE(moved.fresh, moved.drawings - 1) << moved.fresh << " of " << moved.drawings;
    EXPECT_LE(moved.largest_move, kPeriod / 32 + 1us);
    // On a fixed schedule the same drawings lose pictures: two fall between
    // some reads and none between others.
    const Reads fixed = read(drawings, kStart, 900, 120, true);
    EXPECT_LT(fixed.fresh, fixed.drawings - 20) << fixed.fresh << " of " << fixed.drawings;
  }
}

TEST(DrawPhase, OtherDrawingsLeaveTheScheduleAlone) {
  struct Case {
    std::string name;
    std::vector<Clock::time_point> drawings;
    int most_moved;
  };
  std::vector<Clock::time_point> irregular;
  {
    Wobble w;
    Clock::time_point t = kStart;
    for (int i = 0; i < 600; ++i) {
      t += 5ms + (w.next(40ms) + 40ms);  // 5 to 85 ms apart
      irregular.push_back(t);
    }
  }
  std::vector<Clock::time_point> now_and_then;  // a score changing every few seconds
  for (int i = 0; i < 20; ++i) now_and_then.push_back(kStart + i * 2s);
  const Case cases[] = {
      {"twice a period", drawn_every(kStart + 3ms, kPeriod / 2, 1800, 1ms), 0},
      {"25 a second", drawn_every(kStart + 3ms, 40ms, 900, 1ms), 0},
      {"irregular", irregular, 45},
      {"now and then", now_and_then, 0},
      {"never", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reads r = read(c.drawings, kStart, 900, 0, false);
    EXPECT_LE(r.moved, c.most_moved);
  }
}

TEST(DrawPhase, AWindowThatStoodStillIsFollowedAfreshWhereItIsDrawnNext) {
  // Drawn right after the reads, then still for a few seconds, then drawn
  // in the middle: the reads, moved away from the first drawings, stay put
  // while nothing is drawn and move again only once the new drawings are
  // steady.
  auto drawings = drawn_every(kStart + 1ms, kPeriod, 300, 2ms);
  const auto later = drawings.back() + 3s;
  for (const auto t : drawn_every(later + kPeriod / 2, kPeriod, 300, 2ms)) drawings.push_back(t);
  DrawPhase phase(kPeriod);
  for (int i = 0; i < 300; ++i) phase.drawn(drawings[i]);
  EXPECT_NE(phase.adjust(drawings[299] + kPeriod / 4), Clock::duration::zero());
  EXPECT_NE(phase.adjust(drawings[299] + 1s + kPeriod / 4), Clock::duration::zero())
      << "the drawings may be reported a second late";
  EXPECT_EQ(phase.adjust(drawings[299] + 3s), Clock::duration::zero()) << "still for three seconds";
  for (int i = 300; i < 305; ++i) phase.drawn(drawings[i]);
  EXPECT_EQ(phase.adjust(drawings[304] + kPeriod / 4), Clock::duration::zero()) << "a few new drawings only";
  for (int i = 305; i < 330; ++i) phase.drawn(drawings[i]);
  EXPECT_NE(phase.adjust(drawings[329] + kPeriod / 4), Clock::duration::zero());
}

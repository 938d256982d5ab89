// Reads between the capture's own: a window drawn unevenly at about the
// capture's rate has each of its drawings read, and however fast a window is
// drawn, the pictures handed on keep to the capture's rate.
#include "capture_engine/read_credit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using caplet::ReadCredit;

namespace {

constexpr double kPeriodMs = 1000.0 / 30;

struct Reads {
  int drawings = 0;
  int read = 0;           // drawings a read saw before the next drawing came
  int handed_on = 0;      // fresh pictures
  int between = 0;        // reads made between the schedule's
  int most_in_second = 0; // fresh pictures in any one second
};

// The capture's schedule over `drawings` (times in ms, rising): a read each
// period and, as the engine plans it, one halfway to the next while a
// picture is spare. A read is fresh when a drawing came since the last read.
Reads read(const std::vector<double>& drawings, bool between_reads) {
  ReadCredit credit;
  Reads r;
  r.drawings = static_cast<int>(drawings.size());
  std::size_t next = 0;
  std::vector<double> fresh_at;
  auto read_at = [&](double t) {
    bool fresh = false;
    while (next < drawings.size() && drawings[next] <= t) {
      ++next;
      fresh = true;
    }
    if (fresh) {
      ++r.read;  // only the last drawing before the read is seen
      credit.spent();
      fresh_at.push_back(t);
    }
    return fresh;
  };
  const double end = drawings.empty() ? 0 : drawings.back() + kPeriodMs;
  for (double t = 0; t <= end; t += kPeriodMs) {
    credit.period();
    read_at(t);
    if (between_reads && credit.spare()) {
      ++r.between;
      read_at(t + kPeriodMs / 2);
    }
  }
  r.handed_on = static_cast<int>(fresh_at.size());
  for (std::size_t i = 0, j = 0; i < fresh_at.size(); ++i) {
    while (fresh_at[i] - fresh_at[j] >= 1000) ++j;
    r.most_in_second = std::max(r.most_in_second, static_cast<int>(i - j + 1));
  }
  return r;
}

// Drawings `from` to `to` ms apart (a small repeatable spread), for `seconds`.
std::vector<double> drawn_apart(double from, double to, int seconds) {
  std::vector<double> out;
  std::uint32_t state = 12345;
  for (double t = 5; t < seconds * 1000.0;) {
    out.push_back(t);
    state = state * 1664525u + 1013904223u;
    t += from + (to - from) * static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  }
  return out;
}

}  // namespace

TEST(ReadCredit, AWindowDrawnUnevenlyAtAboutTheCapturesRateHasItsDrawingsRead) {
  struct Case {
    std::string name;
    std::vector<double> drawings;
  };
  const std::vector<Case> cases = {
      {"a clip on a busy machine: 20 to 60 ms apart", drawn_apart(20, 60, 30)},
      {"28 a second, 18 to 54 ms apart", drawn_apart(18, 54, 30)},
      {"steadily at the capture's rate, just after the reads", drawn_apart(kPeriodMs, kPeriodMs, 30)},
      {"25 a second", drawn_apart(40, 40, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reads fixed = read(c.drawings, false);
    const Reads r = read(c.drawings, true);
    // A picture is lost only where the few saved up ran out.
    EXPECT_GE(r.read, r.drawings - r.drawings / 200);
    EXPECT_LE(r.most_in_second, 30 + 3);
    // The schedule's reads alone lose pictures wherever two drawings fall
    // between two of them.
    if (c.drawings[1] - c.drawings[0] != c.drawings[2] - c.drawings[1]) {
      EXPECT_LT(fixed.read, r.drawings - 30) << "the uneven drawings lose pictures on the schedule alone";
    }
  }
}

TEST(ReadCredit, AWindowDrawnFasterThanTheCapturesRateIsReadAtThatRate) {
  for (const double apart : {1000.0 / 60, 1000.0 / 45, 1000.0 / 31, 1000.0 / 120}) {
    SCOPED_TRACE(apart);
    const Reads r = read(drawn_apart(apart, apart, 20), true);
    EXPECT_LE(r.most_in_second, 30 + 3);
    EXPECT_LE(r.handed_on, 20 * 30 + 3 + 1);
    // Once the few saved up are spent, no read is made between.
    EXPECT_LE(r.between, 2 * 3 + 2);
  }
}

TEST(ReadCredit, PicturesSavedUpByAStallAreSpentOnTheDrawingsThatCatchUp) {
  // Stalls of 150 ms, each followed by four drawings 20 ms apart.
  std::vector<double> drawings;
  for (double t = 5; t < 20000; t += 150 + 3 * 20) {
    for (int i = 0; i < 4; ++i) drawings.push_back(t + 150 + i * 20.0);
  }
  const Reads fixed = read(drawings, false);
  const Reads r = read(drawings, true);
  EXPECT_EQ(r.read, r.drawings);
  EXPECT_LT(fixed.read, r.drawings * 3 / 4);
  EXPECT_LE(r.most_in_second, 30 + 3);
}

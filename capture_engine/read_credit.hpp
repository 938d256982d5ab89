// Reads between the capture's own while a window is being drawn.
//
// Read once a period, a window drawn at about the capture's rate but
// unevenly (a clip on a busy machine, drawn 20 to 60 ms apart) has two
// drawings between some reads and none between others, and the first of
// each two is never read. A read halfway between two of the schedule's reads
// sees it. Such a read hands a picture on only when it found one drawn since
// the last read, and the pictures handed on keep to the capture's rate: each
// of the schedule's reads brings one picture's credit, each fresh picture
// spends one, and the read between is made only while one is spare. A window
// drawn as fast as the capture's rate or faster leaves none spare: it is read
// once a period, as before.
#pragma once

#include <algorithm>

namespace caplet {

class ReadCredit {
 public:
  // One of the schedule's reads was made.
  void period() { credit_ = std::min(credit_ + 1, kMost); }
  // A fresh picture was handed on.
  void spent() { credit_ = std::max(credit_ - 1, 0); }
  // Whether a read between may hand on one picture more: the next of the
  // schedule's reads keeps its own.
  bool spare() const { return credit_ >= 1; }

 private:
  // The most pictures saved up for later (a stall and the drawings that
  // catch up after it): beyond the capture's rate by at most this many.
  static constexpr int kMost = 3;
  int credit_ = 0;
};

}  // namespace caplet

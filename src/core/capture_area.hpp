// A rectangle of a capture source (a display or a window), in points of that
// source: what the capture films of it.
#pragma once

namespace zx {

struct CaptureArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CaptureArea&) const = default;
};

}  // namespace zx

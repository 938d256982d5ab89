// X11 keeps window coordinates in signed 16 bits of device pixels. A window
// asked to go further out (a receiver parked far off every display) is put
// at the farthest spot whose whole frame still fits, which stays out of
// sight; a coordinate past the range would wrap around onto the desktop.
#pragma once

#include <algorithm>
#include <cmath>

namespace zx {

inline constexpr int kX11CoordLimit = 32767;

// `v` and `size` in logical points, `scale` device pixels per point.
inline int x11_window_coord(double v, double size, int scale) {
  const double s = scale > 0 ? scale : 1;
  const double lo = -std::floor(kX11CoordLimit / s);
  const double hi = std::floor(kX11CoordLimit / s) - std::max(0.0, size);
  return static_cast<int>(std::lround(std::clamp(v, lo, std::max(lo, hi))));
}

}  // namespace zx

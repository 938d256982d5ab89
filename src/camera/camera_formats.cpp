/*
 * Picks a camera format by comparing each candidate with the best so far, and turns a rate into a
 * frame duration, working only on the values passed in. Both paths ask CameraFormat::supports, so
 * its tolerance shapes the choice of format as well as the lock. Either answers nullopt when it
 * has nothing to change or to lock.
 */
#include "camera/camera_formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zx {

double CameraFormat::top_fps() const {
  double top = 0;
  for (const auto& r : ranges) top = std::max(top, r.max_fps);
  return top;
}

bool CameraFormat::supports(double fps) const {
  // The 0.2 slack admits a rate just above a range's top: 30 fits a range ending at 29.97, since
  // 29.8 <= 29.97.
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const FrameRateRange& r) { return r.min_fps <= fps && fps - 0.2 <= r.max_fps; });
}

namespace {

std::uint64_t area(const CameraFormat& f) { return static_cast<std::uint64_t>(f.width) * f.height; }
bool portrait(const CameraFormat& f) { return f.width < f.height; }
bool wide(const CameraFormat& f) {
  const long long w = f.width, h = f.height;
  // The slack takes in near sizes: 1366 x 768 gives 12294 - 12288 = 6.
  return std::llabs(9 * w - 16 * h) < 17 || std::llabs(9 * h - 16 * w) < 17;
}

// True when `c` replaces `best` (which is never worse by the earlier rules).
bool better(const CameraFormat& c, const CameraFormat& best, double wanted) {
  const bool cf = c.supports(wanted), bf = best.supports(wanted);
  if (cf != bf) return cf;
  if (area(c) != area(best)) return area(c) > area(best);
  if (wide(c) != wide(best)) return wide(c);
  return c.top_fps() > best.top_fps();
}

}  // namespace

std::optional<std::size_t> choose_camera_format(const std::vector<CameraFormat>& formats, std::size_t active,
                                                double wanted) {
  if (active >= formats.size()) return std::nullopt;
  const CameraFormat& act = formats[active];
  const double w = wanted > 0 ? wanted : 29.97;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const CameraFormat& f = formats[i];
    if (portrait(f) != portrait(act) || area(f) > kMaxCameraArea) continue;
    if (!best || better(f, formats[*best], w)) best = i;
  }
  // The loop can prefer a smaller format for its rate, so size is checked again here: a 1280 x 720
  // format at 30 beats an active 1920 x 1080 one limited to 5, yet the answer is nullopt.
  if (!best || *best == active || area(formats[*best]) < area(act)) return std::nullopt;
  return best;
}

double automatic_camera_fps(const CameraFormat& active) {
  double top = active.top_fps();
  if (!(top > 0)) top = 30;
  return std::min(top, 60.0);
}

std::optional<FrameDuration> lock_frame_duration(const CameraFormat& active, double rate) {
  // The negated test also refuses NaN, and from 0.5 up lround gives at least 1, so the denominator
  // is never 0.
  if (!(rate >= 0.5) || !active.supports(rate)) return std::nullopt;
  // The NTSC durations for rates near 29.97 and 59.94; a whole 30 or 60
  // asked for is meant as such (an automatic rate capped to 60 locks 1/60 s).
  const bool whole = rate == std::round(rate);
  if (!whole && std::fabs(rate - 29.97) < 0.1) return FrameDuration{1001, 30000};
  if (!whole && std::fabs(rate - 59.94) < 0.1) return FrameDuration{1001, 60000};
  return FrameDuration{1, static_cast<std::uint32_t>(std::lround(rate))};
}

}  // namespace zx

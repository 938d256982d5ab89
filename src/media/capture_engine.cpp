/*
 * Holds the platform-independent rules of the capture engine: the names and messages of build
 * errors, and the arithmetic for crop and output sizes. The functions keep no state, so they can
 * be called in any order.
 */
#include "media/capture_engine.hpp"

#include <algorithm>
#include <cmath>

namespace zx {

const char* capturer_build_error_name(CapturerBuildError e) {
  switch (e) {
    case CapturerBuildError::NotSupported: return "NotSupported";
    case CapturerBuildError::PermissionNotGranted: return "PermissionNotGranted";
    case CapturerBuildError::Other: return "Other";
    case CapturerBuildError::WindowNotFound: return "WindowNotFound";
    case CapturerBuildError::DisplayNotFound: return "DisplayNotFound";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets
  // compilers warn when a new one is not handled.
  return "Other";
}

std::string capturer_build_error_text(CapturerBuildError e) {
  switch (e) {
    case CapturerBuildError::NotSupported: return "Screen capturing is not supported";
    case CapturerBuildError::PermissionNotGranted: return "Permission to capture the screen is not granted";
    default: return capturer_build_error_name(e);
  }
}

CaptureArea even_crop_area(const CaptureArea& crop) {
  CaptureArea a = crop;
  a.width += std::fmod(a.width, 2.0);
  a.height += std::fmod(a.height, 2.0);
  return a;
}

FrameSize output_frame_size(double crop_w, double crop_h, std::uint32_t scale, CaptureResolution preset) {
  if (scale == 0) scale = 1;
  // Fractions are cut before scaling, so 100.7 points at scale 2 give 200 pixels, not 201.
  // Negative sizes and NaN become 0.
  const auto whole = [](double v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
  const std::uint64_t native_w = whole(crop_w) * scale;
  const std::uint64_t native_h = whole(crop_h) * scale;
  std::uint64_t w = native_w, h = native_h;
  std::uint32_t p = 0;
  switch (preset) {
    case CaptureResolution::P640: p = 640; break;
    case CaptureResolution::P1280: p = 1280; break;
    case CaptureResolution::P1920: p = 1920; break;
    case CaptureResolution::P2560: p = 2560; break;
    case CaptureResolution::P3840: p = 3840; break;
    case CaptureResolution::P7680: p = 7680; break;
    case CaptureResolution::Native: break;
  }
  if (p != 0) {
    // Each side is capped by the native size, so a preset never enlarges. P1920 turns 3000x1500
    // into 1920x960 (aspect 2), while 800x600 stays as it is because 1920 and 1440 both exceed it.
    w = std::min<std::uint64_t>(p, native_w);
    const float aspect = static_cast<float>(crop_w) / static_cast<float>(crop_h);
    // A zero width or height ends up as height 0 here instead of an invalid conversion to an
    // integer.
    const float fh = aspect > 0 ? std::floor(static_cast<float>(p) / aspect) : 0.0f;
    h = std::min<std::uint64_t>(fh > 0 ? static_cast<std::uint64_t>(fh) : 0, native_h);
  }
  FrameSize out;
  // Clearing the lowest bit rounds down to even: 1081 becomes 1080, and 1 becomes 0.
  out.width = static_cast<std::uint32_t>(w & ~1ull);
  out.height = static_cast<std::uint32_t>(h & ~1ull);
  return out;
}

}  // namespace zx

// How the native camera session picks a device format and locks its frame
// rate: pure rules over what the driver lists, tested without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zx {

struct FrameRateRange {
  double min_fps = 0;
  double max_fps = 0;
};

// One format the device offers: a picture size in one pixel format, with
// the frame rates it supports (a discrete rate is a range of one value).
struct CameraFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;  // the driver's four-character code
  std::vector<FrameRateRange> ranges;

  double top_fps() const;
  bool supports(double fps) const;  // a range with min <= fps and fps - 0.2 <= max
};

// The largest number of pixels the session ever asks for (1920 x 1080).
constexpr std::uint64_t kMaxCameraArea = 2073600;

// The format to make active, chosen among `formats` for the wanted rate
// (`wanted` above 0, else 29.97): same orientation as the active format, at
// most kMaxCameraArea; one that supports the rate beats one that does not,
// then the larger area, then 16:9 (either way round), then the higher top
// rate; ties keep the earlier format. Never a format smaller than the
// active one: nullopt when nothing better than the active format is found.
std::optional<std::size_t> choose_camera_format(const std::vector<CameraFormat>& formats, std::size_t active,
                                                double wanted);

// The automatic rate: the active format's top rate, 30 when it lists none,
// at most 60.
double automatic_camera_fps(const CameraFormat& active);

// A frame duration as a fraction of a second.
struct FrameDuration {
  std::uint32_t num = 1;
  std::uint32_t den = 30;
  bool operator==(const FrameDuration&) const = default;
};

// The frame duration that locks `rate` on `active`: 1001/30000 for a
// fractional rate within 0.1 of 29.97, 1001/60000 within 0.1 of 59.94, else
// 1/round(rate) (so a whole 30 or 60 locks 1/30 or 1/60). nullopt when no range of the
// format supports the rate, and for a rate below 0.5 (no whole rate to lock).
std::optional<FrameDuration> lock_frame_duration(const CameraFormat& active, double rate);

}  // namespace zx

/*
 * Pins down the pure rules that size a capture, from crop area to output frame, and the texts for
 * two build errors. Each is a plain function call compared with a fixed answer, so no capture is
 * started.
 */
#include "media/capture_engine.hpp"

#include <gtest/gtest.h>

using namespace zx;

TEST(CaptureEngineRules, CropAndOutputSize) {
  EXPECT_EQ(even_crop_area({3, 4, 101, 57.5}), (CaptureArea{3, 4, 102, 59}));
  EXPECT_EQ(even_crop_area({0, 0, 1920, 1080}), (CaptureArea{0, 0, 1920, 1080}));
  struct Case {
    double w, h;
    std::uint32_t scale;
    CaptureResolution preset;
    FrameSize out;
  };
  // The preset caps the size but never enlarges: 2560 x 1440 shrinks to 1920 x 1080, while 1280 x
  // 720 stays. Odd sizes drop to even ones, 59 to 58.
  const std::vector<Case> cases = {
      {1920, 1080, 2, CaptureResolution::P1920, {1920, 1080}},
      {1920, 1080, 1, CaptureResolution::P1920, {1920, 1080}},
      {1280, 720, 1, CaptureResolution::P1920, {1280, 720}},
      {102, 59, 1, CaptureResolution::P1920, {102, 58}},
      {2560, 1440, 1, CaptureResolution::P1920, {1920, 1080}},
      {2560, 1440, 1, CaptureResolution::Native, {2560, 1440}},
      {1921, 1081, 1, CaptureResolution::Native, {1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_frame_size(c.w, c.h, c.scale, c.preset), c.out) << c.w << "x" << c.h;
  }
  EXPECT_EQ(capturer_build_error_text(CapturerBuildError::NotSupported), "Screen capturing is not supported");
  EXPECT_EQ(capturer_build_error_text(CapturerBuildError::PermissionNotGranted),
            "Permission to capture the screen is not granted");
}

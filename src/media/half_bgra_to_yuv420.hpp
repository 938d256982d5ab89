// The master preview's scaling and colour conversion for the common case of
// a picture exactly twice the preview's size (1920 x 1080 to 960 x 540): BGRA
// halved by averaging each 2 x 2 block, then turned into the full-range
// BT.601 planes of YUVJ420P (the JPEG matrix; chroma is the average of each
// 4 x 4 source block), rounded to nearest.
//
// The general scaler costs about ten times as much for this one size, which
// the receiver always has.
#pragma once

#include <cstdint>

namespace zx::media {

struct Yuv420Planes {
  std::uint8_t* data[3];  // Y, U, V
  int stride[3];          // bytes per row of each plane
};

// `src` is BGRA of (2 * out_width) x (2 * out_height) pixels, `src_stride`
// bytes per row; `out_width` and `out_height` are even and positive.
void half_bgra_to_yuv420(const std::uint8_t* src, int src_stride, int out_width, int out_height,
                         const Yuv420Planes& dst);

}  // namespace zx::media

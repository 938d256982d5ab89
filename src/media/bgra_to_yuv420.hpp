// The recording's and the stream's colour conversion for the common case of
// a picture already at the encoder's size: BGRA turned into the
// limited-range BT.601 planes of YUV420P that the FFmpeg scaler makes for
// this pair of formats (luma 16..235, chroma 16..240 around 128; chroma is
// the average of each 2 x 2 block), rounded to nearest.
//
// The general scaler runs its whole filter chain even when nothing is
// scaled and costs about five times as much; every picture of both outputs
// goes through here.
#pragma once

#include "media/half_bgra_to_yuv420.hpp"

#include <cstdint>

namespace zx::media {

// `src` is BGRA of `width` x `height` pixels, `src_stride` bytes per row;
// `width` and `height` are even and positive.
void bgra_to_yuv420(const std::uint8_t* src, int src_stride, int width, int height, const Yuv420Planes& dst);

}  // namespace zx::media

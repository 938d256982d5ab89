// Colour conversion of the transparent capture's pictures for ProRes 4444:
// un-premultiplied 8-bit BGRA to the four 10-bit planes of yuva444p10le.
//
// - Y/U/V: BT.601 matrix, limited range (Y 64..940, U/V 64..960, grey at
//   512), full chroma resolution, rounded to nearest. The same values the
//   FFmpeg scaler gives for this pair of formats (within one code).
// - A: full range, 0..255 stretched to 0..1023 (bit replication, which is
//   exact rounding of a * 1023 / 255).
// - Colour and alpha are independent: the capture delivers straight
//   (un-premultiplied) colour, so nothing is divided or multiplied by alpha.
//   A fully transparent pixel keeps whatever colour it carries.
//
// Rows are independent, so a picture may be converted in row bands on
// several threads at once; each band touches only its own rows.
#pragma once

#include <cstdint>

namespace zx::media {

struct Yuva444p10Planes {
  // Y, U, V, A planes of 16-bit little-endian samples (10 bits used).
  std::uint8_t* data[4];
  // Bytes per row of each plane.
  int stride[4];
};

// Converts rows [row_begin, row_end) of `src` (`width` BGRA pixels per row,
// `src_stride` bytes apart) into the same rows of `dst`.
void bgra_to_yuva444p10(const std::uint8_t* src, int src_stride, int width, int row_begin, int row_end,
                        const Yuva444p10Planes& dst);

}  // namespace zx::media

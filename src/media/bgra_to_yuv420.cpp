/*
 * Converts a BGRA picture two rows at a time: each row yields one row of luma, and the pair
 * together one row of U and one of V. The arithmetic per pixel is integer only, and the row
 * helpers are forced inline so that each CPU-specific copy of bgra_to_yuv420 vectorises them for
 * itself.
 */
#include "media/bgra_to_yuv420.hpp"

#include <cstddef>

namespace zx::media {

namespace {

// Fixed-point coefficients, 16 fractional bits, of the limited-range BT.601
// matrix: luma scaled to 219 codes, chroma to 224.
constexpr int kShift = 16;
// The cast truncates towards zero, so the half takes the sign of v to round to nearest.
constexpr std::int32_t coef(double v) {
  return static_cast<std::int32_t>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5));
}
constexpr double kLuma = 219.0 / 255.0, kChroma = 224.0 / 255.0;
constexpr std::int32_t kYR = coef(0.299 * kLuma), kYG = coef(0.587 * kLuma), kYB = coef(0.114 * kLuma);
constexpr std::int32_t kUR = coef(-0.168736 * kChroma), kUG = coef(-0.331264 * kChroma), kUB = coef(0.5 * kChroma);
constexpr std::int32_t kVR = coef(0.5 * kChroma), kVG = coef(-0.418688 * kChroma), kVB = coef(-0.081312 * kChroma);

// Luma of one row.
inline __attribute__((always_inline)) void luma(const std::uint8_t* __restrict s, int n, std::uint8_t* __restrict y) {
  // Black level 16 plus the rounding half. White gives 255 * (16829 + 33039 + 6416) + 1081344 =
  // 15433764, which shifts down to 235.
  constexpr std::int32_t offset = (16 << kShift) + (1 << (kShift - 1));
  for (int x = 0; x < n; ++x) {
    const std::uint8_t* p = s + 4 * x;
    y[x] = static_cast<std::uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + offset) >> kShift);
  }
}

// Chroma of one row pair: each sample from its 2 x 2 block.
inline __attribute__((always_inline)) void chroma(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                                                  int n, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  // Two extra bits divide the sum of four pixels by 4 in the same shift, so rounding happens once.
  // The coefficients of U, like those of V, add up to 0, so grey gives exactly 128.
  constexpr int s = kShift + 2;
  constexpr std::int32_t offset = (128 << s) + (1 << (s - 1));
  for (int x = 0; x < n; ++x) {
    const std::uint8_t* p = a + 8 * x;
    const std::uint8_t* q = b + 8 * x;
    const std::int32_t bl = p[0] + p[4] + q[0] + q[4];
    const std::int32_t g = p[1] + p[5] + q[1] + q[5];
    const std::int32_t r = p[2] + p[6] + q[2] + q[6];
    u[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * bl + offset) >> s);
    v[x] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * bl + offset) >> s);
  }
}

}  // namespace

// One copy per vector width, chosen at load time by the CPU.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void bgra_to_yuv420(const std::uint8_t* src, int src_stride, int width, int height, const Yuv420Planes& dst) {
  auto src_row = [&](int row) { return src + static_cast<std::ptrdiff_t>(row) * src_stride; };
  auto plane_row = [&](int i, int row) { return dst.data[i] + static_cast<std::ptrdiff_t>(row) * dst.stride[i]; };
  // Row y + 1 is read and written unchecked, which is why the height must be even.
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* a = src_row(y);
    const std::uint8_t* b = src_row(y + 1);
    luma(a, width, plane_row(0, y));
    luma(b, width, plane_row(0, y + 1));
    chroma(a, b, width / 2, plane_row(1, y / 2), plane_row(2, y / 2));
  }
}

}  // namespace zx::media

#include "media/bgra_to_yuva.hpp"

namespace zx::media {

namespace {

// Fixed-point coefficients, 16 fractional bits, of the BT.601 matrix scaled
// from 8-bit full range to 10-bit limited range (876 codes of luma, 896 of
// chroma over 255 steps of input).
constexpr int kShift = 16;
constexpr std::int32_t coef(double v) {
  return static_cast<std::int32_t>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5));
}
constexpr double kLuma = 876.0 / 255.0;
constexpr double kChroma = 896.0 / 255.0;
constexpr std::int32_t kYR = coef(0.299 * kLuma), kYG = coef(0.587 * kLuma), kYB = coef(0.114 * kLuma);
constexpr std::int32_t kUR = coef(-0.168736 * kChroma), kUG = coef(-0.331264 * kChroma), kUB = coef(0.5 * kChroma);
constexpr std::int32_t kVR = coef(0.5 * kChroma), kVG = coef(-0.418688 * kChroma), kVB = coef(-0.081312 * kChroma);
// Offsets with the rounding half folded in.
constexpr std::int32_t kYOffset = (64 << kShift) + (1 << (kShift - 1));
constexpr std::int32_t kCOffset = (512 << kShift) + (1 << (kShift - 1));

// One row. A plain loop over 32-bit lanes that the compiler turns into
// vector code; inlined into each CPU-specific copy of the caller.
inline __attribute__((always_inline)) void convert_row(const std::uint8_t* __restrict s, int width, std::uint16_t* __restrict y,
                 std::uint16_t* __restrict u, std::uint16_t* __restrict v, std::uint16_t* __restrict a) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2], al = s[4 * x + 3];
    y[x] = static_cast<std::uint16_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
    u[x] = static_cast<std::uint16_t>((kUR * r + kUG * g + kUB * b + kCOffset) >> kShift);
    v[x] = static_cast<std::uint16_t>((kVR * r + kVG * g + kVB * b + kCOffset) >> kShift);
    a[x] = static_cast<std::uint16_t>((al << 2) | (al >> 6));
  }
}

}  // namespace

// One copy per vector width, chosen at load time by the CPU (the plain x86-64
// baseline has only SSE2, at under half the speed of AVX2 here).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void bgra_to_yuva444p10(const std::uint8_t* src, int src_stride, int width, int row_begin, int row_end,
                        const Yuva444p10Planes& dst) {
  for (int row = row_begin; row < row_end; ++row) {
    auto plane = [&](int i) {
      return reinterpret_cast<std::uint16_t*>(dst.data[i] + static_cast<std::ptrdiff_t>(row) * dst.stride[i]);
    };
    convert_row(src + static_cast<std::ptrdiff_t>(row) * src_stride, width, plane(0), plane(1), plane(2), plane(3));
  }
}

}  // namespace zx::media

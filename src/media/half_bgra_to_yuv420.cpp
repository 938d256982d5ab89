/*
 * Shrinks a BGRA picture to half its width and height and writes it as planar 4:2:0 in one pass,
 * without storing a halved picture in between. Each turn of the outer loop takes four source rows,
 * reduces them to two rows of per-channel block sums, and derives two luma rows and one row of
 * each chroma plane from those same sums. The sums stay undivided until the final shift, so each
 * output value is rounded only once.
 */
#include "media/half_bgra_to_yuv420.hpp"

#include <algorithm>
#include <vector>

namespace zx::media {

namespace {

// Fixed-point coefficients of the full-range BT.601 matrix, 16 fractional
// bits. The luma ones add up to exactly 1 << 16, so white stays 255.
constexpr int kShift = 16;
// Rounds half away from zero, because the cast alone truncates towards zero: -0.331264 scales to
// about -21709.7 and becomes -21710. The three U coefficients then add up to 0, as do the three V
// ones, so grey gives exactly 128.
constexpr std::int32_t coef(double v) {
  return static_cast<std::int32_t>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5));
}
constexpr std::int32_t kYR = 19595, kYG = 38470, kYB = 7471;
static_assert(kYR + kYG + kYB == 1 << kShift);
constexpr std::int32_t kUR = coef(-0.168736), kUG = coef(-0.331264), kUB = coef(0.5);
constexpr std::int32_t kVR = coef(0.5), kVG = coef(-0.418688), kVB = coef(-0.081312);

// Sums of each 2 x 2 block of two source rows (0..1020 per channel).
inline __attribute__((always_inline)) void block_sums(const std::uint8_t* __restrict a,
                                                      const std::uint8_t* __restrict b, int n,
                                                      std::uint16_t* __restrict r, std::uint16_t* __restrict g,
                                                      std::uint16_t* __restrict bl) {
  for (int x = 0; x < n; ++x) {
    // Eight bytes are two BGRA pixels; bytes 3 and 7, the alpha, are never read.
    const std::uint8_t* p = a + 8 * x;
    const std::uint8_t* q = b + 8 * x;
    bl[x] = static_cast<std::uint16_t>(p[0] + p[4] + q[0] + q[4]);
    g[x] = static_cast<std::uint16_t>(p[1] + p[5] + q[1] + q[5]);
    r[x] = static_cast<std::uint16_t>(p[2] + p[6] + q[2] + q[6]);
  }
}

// Luma of one output row from its block sums (four pixels each).
inline __attribute__((always_inline)) void luma(const std::uint16_t* __restrict r, const std::uint16_t* __restrict g,
                                                const std::uint16_t* __restrict b, int n, std::uint8_t* __restrict y) {
  constexpr int s = kShift + 2;
  for (int x = 0; x < n; ++x) {
    // The two extra bits of shift divide by the four pixels summed. White gives 1020 * 65536 >> 18
    // = 255, so no clamp is needed.
    const std::int32_t v = (kYR * r[x] + kYG * g[x] + kYB * b[x] + (1 << (s - 1))) >> s;
    y[x] = static_cast<std::uint8_t>(v);
  }
}

inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Chroma of one output row pair from the block sums of both rows (sixteen
// pixels per chroma sample).
inline __attribute__((always_inline)) void chroma(const std::uint16_t* __restrict r0, const std::uint16_t* __restrict g0,
                                                  const std::uint16_t* __restrict b0, const std::uint16_t* __restrict r1,
                                                  const std::uint16_t* __restrict g1, const std::uint16_t* __restrict b1,
                                                  int n, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  constexpr int s = kShift + 4;
  constexpr std::int32_t offset = (128 << s) + (1 << (s - 1));
  for (int x = 0; x < n; ++x) {
    const std::int32_t r = r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1];
    const std::int32_t g = g0[2 * x] + g0[2 * x + 1] + g1[2 * x] + g1[2 * x + 1];
    const std::int32_t b = b0[2 * x] + b0[2 * x + 1] + b1[2 * x] + b1[2 * x + 1];
    // The clamp matters at the top end: pure blue sums to 4080, and 32768 * 4080 + offset is
    // exactly 1 << 28, which shifts down to 256.
    u[x] = clamp8((kUR * r + kUG * g + kUB * b + offset) >> s);
    v[x] = clamp8((kVR * r + kVG * g + kVB * b + offset) >> s);
  }
}

}  // namespace

// One copy per vector width, chosen at load time by the CPU.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void half_bgra_to_yuv420(const std::uint8_t* src, int src_stride, int out_width, int out_height,
                         const Yuv420Planes& dst) {
  const auto n = static_cast<std::size_t>(out_width);
  // One allocation split into six runs of n that do not overlap, as the __restrict parameters
  // require.
  std::vector<std::uint16_t> sums(6 * n);
  std::uint16_t* r0 = sums.data();
  std::uint16_t* g0 = r0 + n;
  std::uint16_t* b0 = g0 + n;
  std::uint16_t* r1 = b0 + n;
  std::uint16_t* g1 = r1 + n;
  std::uint16_t* b1 = g1 + n;
  auto src_row = [&](int row) { return src + static_cast<std::ptrdiff_t>(row) * src_stride; };
  auto plane_row = [&](int i, int row) { return dst.data[i] + static_cast<std::ptrdiff_t>(row) * dst.stride[i]; };
  // At y = 2 this reads source rows 4 to 7 and writes luma rows 2 and 3 and chroma row 1; an odd
  // height would run past the planes.
  for (int y = 0; y < out_height; y += 2) {
    block_sums(src_row(2 * y), src_row(2 * y + 1), out_width, r0, g0, b0);
    block_sums(src_row(2 * y + 2), src_row(2 * y + 3), out_width, r1, g1, b1);
    luma(r0, g0, b0, out_width, plane_row(0, y));
    luma(r1, g1, b1, out_width, plane_row(0, y + 1));
    chroma(r0, g0, b0, r1, g1, b1, out_width / 2, plane_row(1, y / 2), plane_row(2, y / 2));
  }
}

}  // namespace zx::media

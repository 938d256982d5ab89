// The overlay recorder's colour conversion: known pixels as the transparent
// capture delivers them (straight colour, any alpha) to 10-bit Y/U/V/A, and a
// whole picture against the FFmpeg scaler.
#include "media/bgra_to_yuva.hpp"

#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

using namespace zx;

namespace {

struct Planes {
  int width, height, stride;  // stride in bytes, the same for the four planes
  std::array<std::vector<std::uint8_t>, 4> bytes;
  explicit Planes(int w, int h, int pad_samples = 0)
      : width(w), height(h), stride((w + pad_samples) * 2) {
    for (auto& b : bytes) b.assign(std::size_t(stride) * h, 0xAB);
  }
  media::Yuva444p10Planes view() {
    media::Yuva444p10Planes v{};
    for (int p = 0; p < 4; ++p) {
      v.data[p] = bytes[p].data();
      v.stride[p] = stride;
    }
    return v;
  }
  int at(int plane, int x, int y) const {
    const std::uint8_t* s = &bytes[plane][std::size_t(y) * stride + std::size_t(x) * 2];
    return s[0] | (s[1] << 8);
  }
};

}  // namespace

TEST(BgraToYuva, KnownPixels) {
  struct Case {
    std::array<std::uint8_t, 4> bgra;
    std::array<int, 4> yuva;
    const char* what;
  };
  const Case cases[] = {
      {{255, 255, 255, 255}, {940, 512, 512, 1023}, "opaque white: top of limited range"},
      {{0, 0, 0, 255}, {64, 512, 512, 1023}, "opaque black: foot of limited range"},
      {{0, 0, 0, 0}, {64, 512, 512, 0}, "fully transparent black"},
      {{255, 255, 255, 0}, {940, 512, 512, 0}, "fully transparent, colour kept as delivered"},
      {{0, 0, 255, 255}, {326, 361, 960, 1023}, "red (BT.601)"},
      {{0, 255, 0, 255}, {578, 215, 137, 1023}, "green"},
      {{255, 0, 0, 255}, {164, 960, 439, 1023}, "blue"},
      {{0, 0, 255, 128}, {326, 361, 960, 514}, "half-transparent red: colour not darkened by alpha"},
      {{128, 128, 128, 1}, {504, 512, 512, 4}, "grey at the faintest alpha"},
      {{200, 100, 50, 254}, {395, 717, 396, 1019}, "almost opaque"},
      {{10, 20, 30, 40}, {139, 489, 532, 160}, "dark, mostly transparent"},
  };
  // All cases in one row, so the vector body and the row tail both run.
  const int n = static_cast<int>(std::size(cases));
  std::vector<std::uint8_t> row;
  for (const auto& c : cases) row.insert(row.end(), c.bgra.begin(), c.bgra.end());
  Planes out(n, 1);
  media::bgra_to_yuva444p10(row.data(), n * 4, n, 0, 1, out.view());
  for (int i = 0; i < n; ++i)
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(out.at(p, i, 0), cases[i].yuva[p]) << cases[i].what << ", plane " << "YUVA"[p];
}

TEST(BgraToYuva, RowBandsMatchTheScalerAndStayInsideTheirRows) {
  // Odd width (a vector tail on every row), padded destination rows, and
  // the picture converted in two bands as two threads would.
  const int w = 67, h = 9;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> src(std::size_t(w) * h * 4);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());

  Planes ours(w, h, 5);
  media::bgra_to_yuva444p10(src.data(), w * 4, w, 0, 4, ours.view());
  media::bgra_to_yuva444p10(src.data(), w * 4, w, 4, h, ours.view());

  auto made = media::create_sws_context(w, h, w, h, AV_PIX_FMT_YUVA444P10LE);
  ASSERT_TRUE(std::holds_alternative<ff::SwsPtr>(made));
  Planes ref(w, h, 5);
  const std::uint8_t* in[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {w * 4, 0, 0, 0};
  std::uint8_t* dst[4];
  int dst_stride[4];
  for (int p = 0; p < 4; ++p) {
    dst[p] = ref.bytes[p].data();
    dst_stride[p] = ref.stride;
  }
  ASSERT_EQ(sws_scale(std::get<ff::SwsPtr>(made).get(), in, in_stride, 0, h, dst, dst_stride), h);

  for (int p = 0; p < 4; ++p)
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        ASSERT_LE(std::abs(ours.at(p, x, y) - ref.at(p, x, y)), 1) << "plane " << "YUVA"[p] << " at " << x << "," << y;
      // The padding after each row is not written.
      for (int b = w * 2; b < ours.stride; ++b)
        ASSERT_EQ(ours.bytes[p][std::size_t(y) * ours.stride + b], 0xAB) << "plane " << p << " row " << y;
    }
}

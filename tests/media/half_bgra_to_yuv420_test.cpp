// The master preview's halving colour conversion: known colours give the
// JPEG matrix's values, each output pixel and chroma sample comes from its
// own source block (padded rows on both sides), and a whole picture stays
// within a few codes of the FFmpeg scaler it stands in for.
#include "media/half_bgra_to_yuv420.hpp"

#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

using namespace zx;

namespace {

struct Out {
  int w, h, pad;
  std::array<std::vector<std::uint8_t>, 3> bytes;
  Out(int width, int height, int padding) : w(width), h(height), pad(padding) {
    bytes[0].assign(std::size_t(stride(0)) * h, 0xAB);
    bytes[1].assign(std::size_t(stride(1)) * h / 2, 0xAB);
    bytes[2].assign(std::size_t(stride(2)) * h / 2, 0xAB);
  }
  int stride(int p) const { return (p == 0 ? w : w / 2) + pad; }
  media::Yuv420Planes view() {
    return {{bytes[0].data(), bytes[1].data(), bytes[2].data()}, {stride(0), stride(1), stride(2)}};
  }
  int at(int p, int x, int y) const { return bytes[p][std::size_t(y) * stride(p) + x]; }
};

// A BGRA picture of w x h with `pad` spare bytes per row, filled by `px`.
template <typename F>
std::vector<std::uint8_t> picture(int w, int h, int pad, F px) {
  std::vector<std::uint8_t> v(std::size_t(w * 4 + pad) * h, 0xCD);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 4> c = px(x, y);
      std::copy(c.begin(), c.end(), v.begin() + std::ptrdiff_t(y) * (w * 4 + pad) + x * 4);
    }
  }
  return v;
}

}  // namespace

TEST(HalfBgraToYuv420, KnownColours) {
  struct Case {
    std::array<std::uint8_t, 4> bgra;
    std::array<int, 3> yuv;
    const char* what;
  };
  const Case cases[] = {
      {{0, 0, 0, 255}, {0, 128, 128}, "black: full range"},
      {{255, 255, 255, 255}, {255, 128, 128}, "white: full range"},
      {{0, 0, 255, 255}, {76, 85, 255}, "red"},
      {{0, 255, 0, 255}, {150, 44, 21}, "green"},
      {{255, 0, 0, 255}, {29, 255, 107}, "blue: chroma kept inside 8 bits"},
      {{128, 128, 128, 0}, {128, 128, 128}, "alpha plays no part"},
  };
  for (const auto& c : cases) {
    auto src = picture(8, 4, 0, [&](int, int) { return c.bgra; });
    Out out(4, 2, 0);
    media::half_bgra_to_yuv420(src.data(), 8 * 4, 4, 2, out.view());
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(0, x, y), c.yuv[0]) << c.what;
    }
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(out.at(1, x, 0), c.yuv[1]) << c.what;
      EXPECT_EQ(out.at(2, x, 0), c.yuv[2]) << c.what;
    }
  }
  // A black and white checker averages to mid grey.
  auto checker = picture(4, 4, 0, [](int x, int y) {
    const std::uint8_t v = (x + y) % 2 ? 255 : 0;
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  });
  Out out(2, 2, 0);
  media::half_bgra_to_yuv420(checker.data(), 16, 2, 2, out.view());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.at(0, i % 2, i / 2), 128);
  EXPECT_EQ(out.at(1, 0, 0), 128);
  EXPECT_EQ(out.at(2, 0, 0), 128);
}

TEST(HalfBgraToYuv420, EachOutputComesFromItsOwnBlock) {
  // Every 2 x 2 source block one grey level of its own; every 4 x 4 block one
  // blue level of its own. Rows of source and planes are padded, and nothing
  // is written past a row's end.
  constexpr int ow = 12, oh = 6;
  auto grey = [](int bx, int by) { return std::uint8_t(bx * 7 + by * 31); };
  auto src = picture(2 * ow, 2 * oh, 12, [&](int x, int y) {
    const std::uint8_t g = grey(x / 2, y / 2);
    return std::array<std::uint8_t, 4>{g, g, g, 255};
  });
  Out out(ow, oh, 5);
  media::half_bgra_to_yuv420(src.data(), 2 * ow * 4 + 12, ow, oh, out.view());
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) ASSERT_EQ(out.at(0, x, y), grey(x, y)) << x << "," << y;
    for (int x = ow; x < ow + 5; ++x) ASSERT_EQ(out.at(0, x, y), 0xAB) << "padding of row " << y;
  }
  for (int y = 0; y < oh / 2; ++y) {
    for (int x = 0; x < ow / 2; ++x) {
      EXPECT_EQ(out.at(1, x, y), 128);
      EXPECT_EQ(out.at(2, x, y), 128);
    }
  }
  auto blues = picture(2 * ow, 2 * oh, 0, [](int x, int y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(40 * (x / 4) + 10 * (y / 4)), 0, 0, 255};
  });
  Out b(ow, oh, 0);
  media::half_bgra_to_yuv420(blues.data(), 2 * ow * 4, ow, oh, b.view());
  for (int y = 0; y < oh / 2; ++y) {
    for (int x = 0; x < ow / 2; ++x) {
      const double blue = 40 * x + 10 * y;
      EXPECT_NEAR(b.at(1, x, y), 128 + 0.5 * blue, 0.51) << x << "," << y;
      EXPECT_NEAR(b.at(2, x, y), 128 - 0.081312 * blue, 0.51) << x << "," << y;
    }
  }
}

TEST(HalfBgraToYuv420, CloseToTheScalerOnAPicture) {
  // Smooth colour ramps with a few hard edges, as graphics have.
  constexpr int w = 1920, h = 1080;
  auto src = picture(w, h, 0, [](int x, int y) {
    const bool box = x > 600 && x < 1300 && y > 300 && y < 800;
    return std::array<std::uint8_t, 4>{std::uint8_t(box ? 230 : x * 255 / w), std::uint8_t(y * 255 / h),
                                       std::uint8_t(box ? 20 : (x + y) % 256), 255};
  });
  Out ours(w / 2, h / 2, 0);
  media::half_bgra_to_yuv420(src.data(), w * 4, w / 2, h / 2, ours.view());

  auto made = media::create_sws_context(w, h, w / 2, h / 2, AV_PIX_FMT_YUVJ420P);
  auto* sws = std::get_if<ff::SwsPtr>(&made);
  ASSERT_NE(sws, nullptr);
  Out ref(w / 2, h / 2, 0);
  const std::uint8_t* in[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {w * 4, 0, 0, 0};
  std::uint8_t* dst[4] = {ref.bytes[0].data(), ref.bytes[1].data(), ref.bytes[2].data(), nullptr};
  const int dst_stride[4] = {ref.stride(0), ref.stride(1), ref.stride(2), 0};
  ASSERT_GT(sws_scale(sws->get(), in, in_stride, 0, h, dst, dst_stride), 0);

  for (int p = 0; p < 3; ++p) {
    long total = 0;
    const auto& a = ours.bytes[p];
    const auto& r = ref.bytes[p];
    for (std::size_t i = 0; i < a.size(); ++i) total += std::abs(int(a[i]) - int(r[i]));
    EXPECT_LT(double(total) / double(a.size()), 1.5) << "mean difference of plane " << p;
  }
}

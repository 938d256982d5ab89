// The recording's same-size colour conversion: known colours give the
// limited-range BT.601 values, each luma sample comes from its own pixel and
// each chroma sample from its own 2 x 2 block (padded rows on both sides),
// and a whole picture matches the FFmpeg scaler it stands in for.
#include "media/bgra_to_yuv420.hpp"

#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

using namespace zx;

namespace {

// Owns the three destination planes: full-size luma, then two chroma planes halved both ways, so w
// and h must be even. The 0xAB fill lets a test tell padding the converter left alone from bytes
// it wrote.
struct Out {
  int w, h, pad;
  std::array<std::vector<std::uint8_t>, 3> bytes;
  // For 24 x 10 with padding 6 this gives 30 x 10 = 300 luma bytes and 18 x 5 = 90 bytes for each
  // chroma plane.
  Out(int width, int height, int padding) : w(width), h(height), pad(padding) {
    bytes[0].assign(std::size_t(stride(0)) * h, 0xAB);
    bytes[1].assign(std::size_t(stride(1)) * h / 2, 0xAB);
    bytes[2].assign(std::size_t(stride(2)) * h / 2, 0xAB);
  }
  int stride(int p) const { return (p == 0 ? w : w / 2) + pad; }
  // The pointers lead into this object's vectors, so the view is valid only while the object lives
  // and its vectors are not resized.
  media::Yuv420Planes view() {
    return {{bytes[0].data(), bytes[1].data(), bytes[2].data()}, {stride(0), stride(1), stride(2)}};
  }
  int at(int p, int x, int y) const { return bytes[p][std::size_t(y) * stride(p) + x]; }
};

// Builds a packed source of four bytes a pixel by asking px(x, y) for each one; pad counts bytes,
// not pixels, and stays 0xCD, so reading it as a pixel would disturb the result.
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

TEST(BgraToYuv420, KnownColours) {
  struct Case {
    std::array<std::uint8_t, 4> bgra;
    std::array<int, 3> yuv;
    const char* what;
  };
  // Red, for example, has luma 16 + 65.5 = 81 after rounding, and its V reaches 240, the top of
  // the chroma range.
  const Case cases[] = {
      {{0, 0, 0, 255}, {16, 128, 128}, "black: limited range"},
      {{255, 255, 255, 255}, {235, 128, 128}, "white: limited range"},
      {{0, 0, 255, 255}, {81, 90, 240}, "red"},
      {{0, 255, 0, 255}, {145, 54, 34}, "green"},
      {{255, 0, 0, 255}, {41, 240, 110}, "blue"},
      {{128, 128, 128, 0}, {126, 128, 128}, "alpha plays no part"},
  };
  for (const auto& c : cases) {
    auto src = picture(4, 2, 0, [&](int, int) { return c.bgra; });
    Out out(4, 2, 0);
    media::bgra_to_yuv420(src.data(), 4 * 4, 4, 2, out.view());
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(0, x, y), c.yuv[0]) << c.what;
    }
    // Two rows of pixels make a single chroma row, hence only y = 0.
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(out.at(1, x, 0), c.yuv[1]) << c.what;
      EXPECT_EQ(out.at(2, x, 0), c.yuv[2]) << c.what;
    }
  }
}

TEST(BgraToYuv420, EachSampleComesFromItsOwnPlace) {
  // Every pixel a grey level of its own; every 2 x 2 block a blue level of
  // its own. Rows of source and planes are padded, and nothing is written
  // past a row's end.
  constexpr int w = 24, h = 10;
  auto grey = [](int x, int y) { return std::uint8_t(x * 7 + y * 23); };
  auto src = picture(w, h, 12, [&](int x, int y) {
    const std::uint8_t g = grey(x, y);
    return std::array<std::uint8_t, 4>{g, g, g, 255};
  });
  Out out(w, h, 6);
  media::bgra_to_yuv420(src.data(), w * 4 + 12, w, h, out.view());
  for (int y = 0; y < h; ++y) {
    // Adding 127 before the division rounds to nearest: grey 7 gives (1533 + 127) / 255 = 6, so
    // luma 22.
    for (int x = 0; x < w; ++x) ASSERT_EQ(out.at(0, x, y), 16 + (219 * grey(x, y) + 127) / 255) << x << "," << y;
    for (int x = w; x < w + 6; ++x) ASSERT_EQ(out.at(0, x, y), 0xAB) << "padding of row " << y;
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // Grey is neutral wherever it is read from, so this cannot show a misplaced chroma sample;
      // the blue picture below does that.
      EXPECT_EQ(out.at(1, x, y), 128);
      EXPECT_EQ(out.at(2, x, y), 128);
    }
    for (int x = w / 2; x < w / 2 + 6; ++x) ASSERT_EQ(out.at(1, x, y), 0xAB) << "padding of chroma row " << y;
  }
  // Halving x and y as integers gives the four pixels of a block one level, so averaging them
  // changes nothing. The largest level, 15 * 11 + 10 * 4 = 205, still fits a byte.
  auto blues = picture(w, h, 0, [](int x, int y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(15 * (x / 2) + 10 * (y / 2)), 0, 0, 255};
  });
  Out b(w, h, 0);
  media::bgra_to_yuv420(blues.data(), w * 4, w, h, b.view());
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      const double blue = 15 * x + 10 * y;
      // Block (1, 1) has blue 25 and expects 138.98: 139 passes and 138 fails, as the tolerance
      // leaves room for rounding only.
      EXPECT_NEAR(b.at(1, x, y), 128 + 0.5 * 224.0 / 255.0 * blue, 0.51) << x << "," << y;
    }
  }
}

TEST(BgraToYuv420, MatchesTheScalerOnAPicture) {
  // Smooth colour ramps with a few hard edges, as graphics have.
  constexpr int w = 1920, h = 1080;
  auto src = picture(w, h, 0, [](int x, int y) {
    // The box starts at x = 601 and y = 301, inside a 2 x 2 block, so chroma there has to mix both
    // sides of the edge.
    const bool box = x > 600 && x < 1300 && y > 300 && y < 800;
    return std::array<std::uint8_t, 4>{std::uint8_t(box ? 230 : x * 255 / w), std::uint8_t(y * 255 / h),
                                       std::uint8_t(box ? 20 : (x + y) % 256), 255};
  });
  Out ours(w, h, 0);
  media::bgra_to_yuv420(src.data(), w * 4, w, h, ours.view());

  auto made = media::create_sws_context(w, h, w, h, AV_PIX_FMT_YUV420P);
  // Null when the call returned its other alternative; the pointer leads into made, which must
  // outlive it.
  auto* sws = std::get_if<ff::SwsPtr>(&made);
  ASSERT_NE(sws, nullptr);
  Out ref(w, h, 0);
  const std::uint8_t* in[4] = {src.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {w * 4, 0, 0, 0};
  std::uint8_t* dst[4] = {ref.bytes[0].data(), ref.bytes[1].data(), ref.bytes[2].data(), nullptr};
  const int dst_stride[4] = {ref.stride(0), ref.stride(1), ref.stride(2), 0};
  ASSERT_GT(sws_scale(sws->get(), in, in_stride, 0, h, dst, dst_stride), 0);

  for (int p = 0; p < 3; ++p) {
    long total = 0;
    int worst = 0;
    const auto& a = ours.bytes[p];
    const auto& r = ref.bytes[p];
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int d = std::abs(int(a[i]) - int(r[i]));
      total += d;
      worst = std::max(worst, d);
    }
    const double mean = double(total) / double(a.size());
    RecordProperty("plane" + std::to_string(p) + "_mean", std::to_string(mean));
    std::printf("plane %d: mean difference %.3f, largest %d\n", p, mean, worst);
    // With luma off by at most 1, a mean under 0.1 means fewer than one sample in ten differs.
    // Chroma gets a looser mean, and its largest difference is only printed.
    EXPECT_LT(mean, p == 0 ? 0.1 : 1.0) << "mean difference of plane " << p;
    if (p == 0) {
      EXPECT_LE(worst, 1) << "luma is the same matrix";
    }
  }
}

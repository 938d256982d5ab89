// The native session's format and frame-rate rules, and camera pictures
// made into complete JPEGs.
#include "camera/camera_formats.hpp"
#include "camera/camera_jpeg.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace zx;

namespace {

// Field three is 0 in each format built here, so no expectation depends on it.
CameraFormat fmt(std::uint32_t w, std::uint32_t h, std::vector<FrameRateRange> ranges) {
  return CameraFormat{w, h, 0, std::move(ranges)};
}

}  // namespace

// Each row gives the formats, the index of the active one, the wanted rate and the expected index.
// nullopt means the active format stays, whether it is already the best or nothing acceptable
// beats it.
TEST(CameraFormatChoice, Table) {
  const FrameRateRange r30{1, 30}, r60{1, 60}, r15{1, 15}, r120{1, 120};
  struct Case {
    const char* name;
    std::vector<CameraFormat> formats;
    std::size_t active;
    double wanted;
    std::optional<std::size_t> want;
  };
  // The equal-area rows rest on 1152x800 and 1280x720 both having 921,600 pixels, so only shape or
  // rate can decide. In the slack row 29.9 + 0.2 = 30.1 covers the wanted 30. A wanted rate of 0
  // means automatic: in the last row 1920x1080 stops at 15 and is passed over, so the smaller
  // 1280x720 with 30 wins.
  const std::vector<Case> cases = {
      {"4K is never chosen", {fmt(1920, 1080, {r30}), fmt(3840, 2160, {r30})}, 0, 0, std::nullopt},
      {"larger area wins", {fmt(640, 480, {r30}), fmt(1280, 720, {r30}), fmt(1920, 1080, {r30})}, 0, 0, 2},
      {"equal area: the 16:9 one", {fmt(640, 480, {r30}), fmt(1152, 800, {r30}), fmt(1280, 720, {r30})}, 0, 29.97,
       2},
      {"equal area, both 16:9: the higher top rate",
       {fmt(640, 480, {r30}), fmt(1280, 720, {r30}), fmt(1280, 720, {r60})}, 0, 0, 2},
      {"a larger format without the rate loses to a smaller one with it, which is still not smaller than active",
       {fmt(1280, 720, {r60}), fmt(1920, 1080, {r30})}, 0, 60, std::nullopt},
      {"the rate-supporting one is taken when not smaller than active",
       {fmt(640, 480, {r60}), fmt(1920, 1080, {r30}), fmt(1280, 720, {r60})}, 0, 60, 2},
      {"never a smaller format", {fmt(1920, 1080, {r15}), fmt(1280, 720, {r30})}, 0, 30, std::nullopt},
      {"orientation of the active format kept", {fmt(720, 1280, {r30}), fmt(1920, 1080, {r30}),
                                                  fmt(1080, 1920, {r30})}, 0, 0, 2},
      {"ties keep the earlier format", {fmt(640, 480, {r30}), fmt(1280, 720, {r30}), fmt(1280, 720, {r30})}, 0, 0, 1},
      {"already active", {fmt(1920, 1080, {r30}), fmt(1280, 720, {r30})}, 0, 0, std::nullopt},
      {"a rate just above the top still fits (0.2 slack)", {fmt(640, 480, {r30}), fmt(1280, 720, {{1, 29.9}}),
                                                           fmt(1280, 720, {r15})}, 0, 30, 1},
      {"automatic picks 29.97 as the wanted rate", {fmt(640, 480, {r120}), fmt(1920, 1080, {r15}),
                                                    fmt(1280, 720, {r30})}, 0, 0, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_camera_format(c.formats, c.active, c.wanted), c.want) << c.name;
}

TEST(CameraFrameRate, LockAndAutomaticRate) {
  // The two ranges leave a gap between 30 and 50, so a rate can lie under the highest top and
  // still have no range that takes it.
  const CameraFormat f = fmt(1280, 720, {{1, 30}, {50, 60}});
  struct Case {
    double rate;
    std::optional<FrameDuration> want;
  };
  // A duration is a fraction of a second: 29.97 becomes 1001/30000, about 33.37 ms. 30.1 is only
  // 0.1 above the first range's top, so it is pulled down to 1/30, while 45 is too far from either
  // range.
  const Case cases[] = {
      {29.97, FrameDuration{1001, 30000}}, {25, FrameDuration{1, 25}},   {59.94, FrameDuration{1001, 60000}},
      {60, FrameDuration{1, 60}},          {30, FrameDuration{1, 30}},   {30.1, FrameDuration{1, 30}},
      {45, std::nullopt},  // between the ranges
      {0.3, std::nullopt},                 // refused: no whole rate to divide by
      {0, std::nullopt},                   {-5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_frame_duration(f, c.rate), c.want) << c.rate;
  // Below 0.5 is refused even where a range would take it.
  EXPECT_EQ(lock_frame_duration(fmt(1, 1, {{0.1, 1}}), 0.49), std::nullopt);
  // 0.5 is the lowest accepted rate and rounds up to one picture a second. The parentheses keep
  // the macro from splitting the braces at their comma.
  EXPECT_EQ(lock_frame_duration(fmt(1, 1, {{0.1, 1}}), 0.5), (FrameDuration{1, 1}));

  // The automatic rate is the highest top among the ranges, capped at 60, and 30 when there are no
  // ranges. With tops of 24 and 15 the answer is 24, whatever the order of the ranges.
  EXPECT_EQ(automatic_camera_fps(fmt(1, 1, {{1, 120}})), 60);
  EXPECT_EQ(automatic_camera_fps(fmt(1, 1, {})), 30);
  EXPECT_EQ(automatic_camera_fps(fmt(1, 1, {{5, 24}, {1, 15}})), 24);
  // The automatic rate has to be one the lock accepts for the same format: 120 is capped to 60,
  // which lies within 1 to 120 and gives 1/60.
  EXPECT_EQ(lock_frame_duration(fmt(1, 1, {{1, 120}}), automatic_camera_fps(fmt(1, 1, {{1, 120}}))),
            (FrameDuration{1, 60}));
}

namespace {

// Gives an empty vector when either the header or the pixel data fails to decode, so callers must
// check for empty before they index or compare.
std::vector<std::uint8_t> decode_rgb(const std::vector<std::uint8_t>& jpeg, int* w, int* h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<std::uint8_t> rgb;
  if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), w, h, &sub, &cs) == 0) {
    rgb.resize(static_cast<std::size_t>(*w) * *h * 3);
    // A pitch of 0 means rows packed without padding, so pixel (x, y) starts at byte 3 * (y * w +
    // x).
    if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), *w, 0, *h, TJPF_RGB,
                      0) != 0) {
      rgb.clear();
    }
  }
  tjDestroy(tj);
  return rgb;
}

// A JPEG with its Huffman tables cut out, as USB cameras send MJPEG.
std::vector<std::uint8_t> without_dht(const std::vector<std::uint8_t>& j) {
  // The two start-of-image bytes carry no length, so they are copied before the segment walk. The
  // input must be a well-formed JPEG, since the lengths are followed without bounds checks.
  std::vector<std::uint8_t> out(j.begin(), j.begin() + 2);
  std::size_t i = 2;
  while (i + 4 <= j.size()) {
    const std::uint8_t m = j[i + 1];
    // Start of scan: compressed data follows its header, and that cannot be walked by segment
    // lengths. The rest is copied whole after the loop.
    if (m == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker. Bytes 00 43 give 67, so
    // the whole segment takes 69 bytes.
    const std::size_t len = (std::size_t(j[i + 2]) << 8) | j[i + 3];
    if (m != 0xC4) out.insert(out.end(), j.begin() + i, j.begin() + i + 2 + len);
    i += 2 + len;
  }
  out.insert(out.end(), j.begin() + i, j.end());
  return out;
}

}  // namespace

TEST(CameraJpeg, YuyvBecomesAJpegOfItsSizeAndMjpegGetsTheStandardTables) {
  constexpr std::uint32_t w = 64, h = 48;
  std::vector<std::uint8_t> yuyv(w * h * 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; x += 2) {
      // Two neighbouring pixels share four bytes, Y0 U Y1 V, hence the step of 2 in x. The largest
      // luma is 62 * 3 + 2 = 188, so the ramp never wraps a byte. U at 90 and V at 200 lie on
      // either side of the neutral 128.
      std::uint8_t* p = &yuyv[(y * w + x) * 2];
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = 90;
      p[2] = static_cast<std::uint8_t>(x * 3 + 2);
      p[3] = 200;
    }
  auto jpeg = yuyv_to_jpeg(yuyv.data(), yuyv.size(), w, h, w * 2);
  ASSERT_TRUE(jpeg);
  int dw = 0, dh = 0;
  auto rgb = decode_rgb(*jpeg, &dw, &dh);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(dw, 64);
  EXPECT_EQ(dh, 48);
  // Reddish (V high, U low-ish): red above blue.
  EXPECT_GT(rgb[3 * (10 * w + 30) + 0], rgb[3 * (10 * w + 30) + 2]);
  // One byte short of the 6,144 that 64x48 needs is refused, and so is an odd width, where the
  // last pixel would have no partner to share colour with.
  EXPECT_FALSE(yuyv_to_jpeg(yuyv.data(), yuyv.size() - 1, w, h, w * 2));
  EXPECT_FALSE(yuyv_to_jpeg(yuyv.data(), yuyv.size(), 63, h, w * 2));

  // The tables put back give the very pixels of the original.
  const auto stripped = without_dht(*jpeg);
  // Shows that the helper really cut something out; otherwise the completion check below would
  // prove nothing.
  ASSERT_LT(stripped.size(), jpeg->size());
  auto completed = complete_mjpeg(stripped.data(), stripped.size());
  ASSERT_TRUE(completed);
  EXPECT_GT(completed->size(), stripped.size());
  int cw = 0, ch = 0;
  // Huffman coding is lossless, so equal tables must give identical pixels, with no tolerance. The
  // earlier check that rgb is not empty keeps two failed decodes from comparing equal.
  EXPECT_EQ(decode_rgb(*completed, &cw, &ch), rgb);
  // A picture with tables is left as it is; no JPEG at all is refused.
  EXPECT_EQ(complete_mjpeg(jpeg->data(), jpeg->size()), *jpeg);
  const std::uint8_t junk[] = {0x00, 0x11, 0x22, 0x33, 0x44};
  EXPECT_FALSE(complete_mjpeg(junk, sizeof junk));
}

// Cutting JPEG images out of a byte stream fed in arbitrary pieces.
#include "camera/jpeg_cutter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zx;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a start marker, `body` copies of `fill` and an end marker: body + 4 bytes, so 14 by
// default. `fill` must not be 0xFF, or the body could form a marker of its own.
Bytes image(char fill, std::size_t body = 10) {
  Bytes b{0xFF, 0xD8};
  b.insert(b.end(), body, static_cast<std::uint8_t>(fill));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` cut at `cuts` (positions) and answers the images.
std::vector<Bytes> run(JpegCutter& c, const Bytes& stream, std::vector<std::size_t> cuts) {
  std::vector<Bytes> out;
  // The stream's end is the last cut, so an empty `cuts` feeds everything in one call. Cuts must
  // ascend and stay within the stream, since `cut - at` is unsigned and would wrap.
  cuts.push_back(stream.size());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    c.feed(stream.data() + at, cut - at, [&](Bytes img) { out.push_back(std::move(img)); });
    at = cut;
  }
  return out;
}

}  // namespace

TEST(JpegCutter, Table) {
  const Bytes a = image('a'), b = image('b');
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::size_t> cuts;
    std::vector<Bytes> want;
  };
  // Holds both marker bytes but never side by side, and ends in 0x00 so that its last 0xFF cannot
  // pair with what follows.
  const Bytes garbage{0x00, 0xFF, 0x12, 0xD8, 0xFF, 0x00};
  // With 14-byte images, cut 15 parts b's 0xFF from its 0xD8, and cut 27 leaves only the final
  // 0xD9 for the second read.
  const Case cases[] = {
      {"two whole images in one read", cat({a, b}), {}, {a, b}},
      {"an image split across two reads", cat({a, b}), {a.size() + 5}, {a, b}},
      {"split inside the start marker", cat({a, b}), {a.size() + 1}, {a, b}},
      {"split inside the end marker", cat({a, b}), {a.size() + b.size() - 1}, {a, b}},
      {"garbage before the first image is skipped", cat({garbage, a}), {3}, {a}},
      {"garbage between images is skipped", cat({a, garbage, b}), {}, {a, b}},
      {"an unfinished image waits", cat({a, Bytes{0xFF, 0xD8, 1, 2, 3}}), {}, {a}},
      {"byte by byte", cat({a, b}), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {a, b}},
  };
  for (const auto& c : cases) {
    // A fresh cutter for each case, as the unfinished image would otherwise run into the next
    // stream.
    JpegCutter cutter;
    EXPECT_EQ(run(cutter, c.stream, c.cuts), c.want) << c.name;
  }
}

TEST(JpegCutter, AnImageWhoseEndNeverComesWaitsAtItsStart) {
  JpegCutter c;
  const Bytes head{0xFF, 0xD8, 1, 2, 3};
  EXPECT_TRUE(run(c, head, {}).empty());
  EXPECT_EQ(c.pending(), head.size());
  // Its end arrives later: published once, complete.
  const Bytes tail{4, 0xFF, 0xD9};
  auto out = run(c, tail, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], cat({head, tail}));
  EXPECT_EQ(c.pending(), 0u);
}

TEST(JpegCutter, AnEndlessStartIsCappedAndCuttingResumesAtTheNextStart) {
  JpegCutter c(64 * 1024);
  // A start marker whose image never ends, fed in pieces well past the cap.
  Bytes endless{0xFF, 0xD8};
  // Growing keeps the two marker bytes, and the 0x11 filler can never form an end marker.
  endless.resize(200 * 1024, 0x11);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 4096; at < endless.size(); at += 4096) cuts.push_back(at);
  EXPECT_TRUE(run(c, endless, cuts).empty());
  // One 4096-byte piece of slack above the cap.
  EXPECT_LE(c.pending(), 64u * 1024 + 4096);
  EXPECT_GE(c.overflows(), 1u);
  // The camera recovers: the next whole image comes through.
  const Bytes a = image('a');
  auto out = run(c, cat({Bytes(100, 0x22), a}), {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], a);
}

TEST(JpegCutter, MemoryStaysBoundedOverALongStream) {
  JpegCutter c;
  const Bytes a = image('a', 30000);
  std::size_t images = 0;
  for (int i = 0; i < 500; ++i) {
    // The last 7 bytes hold the end marker, so only the second feed can complete an image;
    // counting in both also catches one published early or twice.
    c.feed(a.data(), a.size() - 7, [&](Bytes) { ++images; });
    c.feed(a.data() + a.size() - 7, 7, [&](Bytes) { ++images; });
  }
  EXPECT_EQ(images, 500u);
  EXPECT_EQ(c.pending(), 0u);
}

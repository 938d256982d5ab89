#include "common/files.hpp"
#include "psd_import/psd_reader.hpp"
#include "psd_import/psd_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace zx {
namespace {

namespace w = test::psdw;
using Pixel = std::array<int, 4>;

Pixel at(const std::vector<std::uint8_t>& rgba, std::uint32_t width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

psd::Document parse_ok(const std::string& bytes) {
  auto d = psd::parse(bytes);
  if (!d) throw std::runtime_error("parse failed: " + d.error());
  return std::move(*d);
}

std::vector<std::uint8_t> composite_all(const psd::Document& d) {
  auto c = psd::composite(d, [](const psd::Layer&) { return true; });
  if (!c) throw std::runtime_error("composite failed: " + c.error());
  return std::move(*c);
}

// Samples of one 8-bit value per pixel, widened to `depth` bits the way a
// 16- or 32-bit document stores the same colour (with low bits that must be
// carried correctly by the prediction but vanish when reduced to 8 bits).
std::vector<std::uint8_t> samples(const std::vector<int>& v8, int depth, int width) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < v8.size(); ++i) {
    if (depth == 8) {
      out.push_back(static_cast<std::uint8_t>(v8[i]));
    } else if (depth == 16) {
      const unsigned v = std::min(65535u, v8[i] * 257u + static_cast<unsigned>((i % width) * 37 % 120));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      const float f = v8[i] / 255.0f;
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
  }
  return out;
}

TEST(PsdReader, EveryChannelFormDecodesToTheSamePicture) {
  struct Case {
    int depth;
    w::Compression compression;
    std::uint16_t version;
    bool in_block;
  };
  std::vector<Case> cases;
  for (int depth : {8, 16, 32})
    for (auto c : {w::Raw, w::Rle, w::Zip, w::ZipPredicted})
      for (std::uint16_t version : {1, 2}) cases.push_back({depth, c, version, depth != 8 && version == 1});

  // A 7 × 3 layer at (2, 1) on a 10 × 5 canvas: red varies along each row
  // (literal PackBits runs), green is constant per row (repeat runs), blue
  // mixes both; the alpha channel is opaque.
  const int lw = 7, lh = 3, left = 2, top = 1;
  std::vector<int> r, g, b;
  for (int y = 0; y < lh; ++y)
    for (int x = 0; x < lw; ++x) {
      r.push_back(x * 40 + y * 7);
      g.push_back(255 - y * 60);
      b.push_back(x < 4 ? 9 : (x * y * 53) % 256);
    }
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " compression " + std::to_string(c.compression) +
                 " version " + std::to_string(c.version) + (c.in_block ? " in Lr block" : ""));
    w::Document doc;
    doc.version = c.version;
    doc.width = 10;
    doc.height = 5;
    doc.depth = static_cast<std::uint16_t>(c.depth);
    doc.layers_in_block = c.in_block;
    w::Layer l;
    l.name = "Art";
    l.top = top;
    l.left = left;
    l.bottom = top + lh;
    l.right = left + lw;
    l.channels = {{-1, samples(std::vector<int>(lw * lh, 255), c.depth, lw), c.compression},
                  {0, samples(r, c.depth, lw), c.compression},
                  {1, samples(g, c.depth, lw), c.compression},
                  {2, samples(b, c.depth, lw), c.compression}};
    doc.layers = {l};
    const auto d = parse_ok(w::write(doc));
    ASSERT_EQ(d.layers.size(), 1u);
    EXPECT_EQ(d.width, 10u);
    EXPECT_EQ(d.height, 5u);
    const auto px = composite_all(d);
    ASSERT_EQ(px.size(), 10u * 5 * 4);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= left && x < left + lw && y >= top && y < top + lh;
        const int i = (y - top) * lw + (x - left);
        const Pixel want = inside ? Pixel{r[i], g[i], b[i], 255} : Pixel{0, 0, 0, 0};
        ASSERT_EQ(at(px, 10, x, y), want) << "at " << x << "," << y;
      }
  }
}

TEST(PsdReader, LayersComeInFileOrderWithTheirNamesRectsAndBlocksAndGroupsAreNotLayers) {
  w::Document doc;
  doc.width = 40;
  doc.height = 30;
  auto bg = w::solid("Background", 0, 0, 30, 40, 10, 20, 30);
  auto unicode = w::solid("Spieler A", 2, 3, 5, 9, 1, 2, 3);
  unicode.unicode_name = u"Spieler \u00c4 \u65e5\u672c \U0001F600";
  unicode.opacity = 128;
  unicode.name_padding = 2;  // a writer that pads the name less; the blocks must still be found
  static constexpr char kBlock[] = "\x00\x01 any bytes \xff\x00 of the block";
  const std::string block(kBlock, sizeof kBlock - 1);
  auto text = w::solid("B3", 50, 100, 90, 300, 0, 0, 0, 0);
  text.type_tool = block;
  auto hidden = w::solid("img_C3", -5, -6, 7, 8, 0, 0, 0);
  hidden.hidden = true;
  auto empty = w::solid("Empty", 0, 0, 0, 0, 0, 0, 0);
  doc.layers = {bg, w::group_divider(), unicode, text, w::group_folder("Team", true, 200), hidden, empty};

  const auto d = parse_ok(w::write(doc));
  ASSERT_EQ(d.layers.size(), 5u);
  EXPECT_EQ(d.layers[0].name, "Background");
  EXPECT_EQ(d.layers[1].name, "Spieler \xC3\x84 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(d.layers[1].opacity, 128);
  EXPECT_EQ(d.layers[2].name, "B3");
  ASSERT_TRUE(d.layers[2].type_tool);
  EXPECT_EQ(*d.layers[2].type_tool, block);
  EXPECT_FALSE(d.layers[1].type_tool);
  EXPECT_EQ(d.layers[3].name, "img_C3");
  EXPECT_TRUE(d.layers[3].hidden);
  EXPECT_EQ(d.layers[4].name, "Empty");

  const psd::Rect r = d.layers[2].rect;
  EXPECT_EQ(std::make_tuple(r.top, r.left, r.bottom, r.right), std::make_tuple(50, 100, 90, 300));
  const psd::Rect h = d.layers[3].rect;
  EXPECT_EQ(std::make_tuple(h.top, h.left, h.bottom, h.right), std::make_tuple(-5, -6, 7, 8));

  // The two layers between the divider and the folder belong to the group.
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].name, "Team");
  EXPECT_TRUE(d.groups[0].hidden);
  EXPECT_EQ(d.groups[0].opacity, 200);
  EXPECT_EQ(d.layers[0].group, -1);
  EXPECT_EQ(d.layers[1].group, 0);
  EXPECT_EQ(d.layers[2].group, 0);
  EXPECT_EQ(d.layers[3].group, -1);
}

TEST(PsdReader, CompositingFollowsVisibilityOpacityMasksClippingAndBlendModes) {
  // A 4 × 2 canvas with an opaque white-ish backdrop (200, 200, 200) under
  // each scene's layers; the pixels at (0,0) and (3,1) are checked.
  struct Case {
    const char* what;
    std::vector<w::Layer> layers;
    Pixel left_top, right_bottom;
  };
  const auto backdrop = w::solid("Backdrop", 0, 0, 2, 4, 200, 200, 200);
  auto red = [](const char* name = "Red") { return w::solid(name, 0, 0, 2, 4, 255, 0, 0); };

  auto half = red();
  half.opacity = 128;
  auto hidden = red();
  hidden.hidden = true;
  auto fill0 = red();
  fill0.fill_opacity = 0;
  auto masked = red();
  masked.mask = w::Layer::Mask{0, 0, 2, 2, 255, false};  // the mask covers the left half; outside it: 255
  masked.channels.push_back({-2, {0, 0, 0, 0}, w::Rle});
  auto mask_off = masked;
  mask_off.mask->disabled = true;
  auto small_base = w::solid("Base", 0, 0, 1, 1, 0, 0, 255);  // only (0,0)
  auto clipped = w::solid("Clipped", 0, 0, 2, 4, 0, 255, 0);
  clipped.clipped = true;
  auto hidden_base = small_base;
  hidden_base.hidden = true;
  auto mul = w::solid("Mul", 0, 0, 2, 4, 255, 128, 0);
  mul.blend = "mul ";
  auto scr = w::solid("Scr", 0, 0, 2, 4, 0, 0, 255);
  scr.blend = "scrn";
  auto half_alpha = w::solid("HalfAlpha", 0, 0, 2, 4, 0, 0, 0, 0);
  half_alpha.channels[0].samples = {0, 0, 0, 0, 0, 0, 0, 255};
  auto offside = w::solid("Offside", -3, 3, 4, 9, 0, 255, 0);  // reaches past the right and top edges

  const std::vector<Case> cases = {
      {"an opaque layer covers", {backdrop, red()}, {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"opacity 128 mixes", {backdrop, half}, {228, 100, 100, 255}, {228, 100, 100, 255}},
      {"a hidden layer is not drawn", {backdrop, hidden}, {200, 200, 200, 255}, {200, 200, 200, 255}},
      {"a layer in a hidden group is not drawn",
       {backdrop, w::group_divider(), red(), w::group_folder("G", true)},
       {200, 200, 200, 255},
       {200, 200, 200, 255}},
      {"group opacity applies to its layers",
       {backdrop, w::group_divider(), red(), w::group_folder("G", false, 128)},
       {228, 100, 100, 255},
       {228, 100, 100, 255}},
      {"fill opacity 0 hides the pixels", {backdrop, fill0}, {200, 200, 200, 255}, {200, 200, 200, 255}},
      {"a cell layer is left out", {backdrop, red("B3")}, {200, 200, 200, 255}, {200, 200, 200, 255}},
      {"the user mask hides where it is 0", {backdrop, masked}, {200, 200, 200, 255}, {255, 0, 0, 255}},
      {"a disabled mask hides nothing", {backdrop, mask_off}, {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"a clipped layer shows only over its base",
       {backdrop, small_base, clipped},
       {0, 255, 0, 255},
       {200, 200, 200, 255}},
      {"a clipped layer over a hidden base is hidden",
       {backdrop, hidden_base, clipped},
       {200, 200, 200, 255},
       {200, 200, 200, 255}},
      {"a clipped layer over a cell layer is hidden",
       {backdrop, w::solid("A1", 0, 0, 2, 4, 0, 0, 255), clipped},
       {200, 200, 200, 255},
       {200, 200, 200, 255}},
      {"multiply", {backdrop, mul}, {200, 100, 0, 255}, {200, 100, 0, 255}},
      {"screen", {backdrop, scr}, {200, 200, 255, 255}, {200, 200, 255, 255}},
      {"the transparency channel", {backdrop, half_alpha}, {200, 200, 200, 255}, {0, 0, 0, 255}},
      {"a layer past the canvas edge", {backdrop, offside}, {200, 200, 200, 255}, {0, 255, 0, 255}},
      {"nothing under a half transparent layer", {half}, {255, 0, 0, 128}, {255, 0, 0, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w::Document doc;
    doc.width = 4;
    doc.height = 2;
    doc.layers = c.layers;
    const auto d = parse_ok(w::write(doc));
    auto px = psd::composite(d, [](const psd::Layer& l) { return l.name != "B3" && l.name != "A1"; });
    ASSERT_TRUE(px) << px.error();
    EXPECT_EQ(at(*px, 4, 0, 0), c.left_top);
    EXPECT_EQ(at(*px, 4, 3, 1), c.right_bottom);
  }
}

TEST(PsdReader, ADocumentWithoutLayersGivesItsFlattenedPicture) {
  for (auto compression : {w::Raw, w::Rle, w::Zip}) {
    SCOPED_TRACE(compression);
    w::Document doc;
    doc.width = 3;
    doc.height = 2;
    doc.channels = 3;
    // Planar: all red, then all green, then all blue.
    doc.merged = {10, 20, 30, 40, 50, 60, 1, 1, 1, 1, 1, 1, 7, 7, 7, 9, 9, 9};
    doc.merged_compression = compression;
    const auto d = parse_ok(w::write(doc));
    EXPECT_TRUE(d.layers.empty());
    const auto px = composite_all(d);
    EXPECT_EQ(at(px, 3, 0, 0), (Pixel{10, 1, 7, 255}));
    EXPECT_EQ(at(px, 3, 2, 1), (Pixel{60, 1, 9, 255}));
  }
}

TEST(PsdReader, GrayscaleAndCmykDocumentsCompositeAsRgb) {
  w::Document gray;
  gray.width = gray.height = 1;
  gray.mode = 1;
  gray.channels = 2;
  w::Layer g;
  g.name = "G";
  g.bottom = g.right = 1;
  g.channels = {{-1, {255}, w::Raw}, {0, {77}, w::Raw}};
  gray.layers = {g};
  EXPECT_EQ(at(composite_all(parse_ok(w::write(gray))), 1, 0, 0), (Pixel{77, 77, 77, 255}));

  w::Document cmyk;
  cmyk.width = cmyk.height = 1;
  cmyk.mode = 4;
  cmyk.channels = 5;
  w::Layer c;
  c.name = "C";
  c.bottom = c.right = 1;
  // Stored inverted (255 = no ink): cyan full, no magenta, no yellow, no black.
  c.channels = {{-1, {255}, w::Raw}, {0, {0}, w::Raw}, {1, {255}, w::Raw}, {2, {255}, w::Raw}, {3, {255}, w::Raw}};
  cmyk.layers = {c};
  EXPECT_EQ(at(composite_all(parse_ok(w::write(cmyk))), 1, 0, 0), (Pixel{0, 255, 255, 255}));
}

TEST(PsdReader, DamagedOrUnsupportedDocumentsEndInAnErrorText) {
  w::Document good;
  good.width = 4;
  good.height = 2;
  good.layers = {w::solid("Art", 0, 0, 2, 4, 1, 2, 3, 255, w::Rle)};
  const std::string base = w::write(good);
  auto zip_doc = good;
  zip_doc.layers = {w::solid("Art", 0, 0, 2, 4, 1, 2, 3, 255, w::Zip)};
  const std::string zip = w::write(zip_doc);

  auto with = [](std::string s, std::size_t at, std::string bytes) { return s.replace(at, bytes.size(), bytes); };
  // Offsets: the header is 26 bytes, then two empty sections (8 bytes), the
  // section length (4), the layer info length (4), the layer count (2) and
  // the first record: rectangle (16), channel count (2), then per channel
  // its id (2) and length (4).
  const std::size_t record = 26 + 8 + 4 + 4 + 2;
  const std::size_t first_length = record + 16 + 2 + 2;

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string unknown_compression = base;
  {
    // The first channel's compression word follows the record; find it by
    // its RLE value right after the extra data: the record ends with the
    // name "Art" padded to 4.
    const auto name = unknown_compression.find("\x03" "Art");
    unknown_compression.replace(name + 4, 2, std::string("\x00\x07", 2));
  }
  std::string bad_zip = zip;
  {
    const auto name = bad_zip.find("\x03" "Art");
    bad_zip[name + 4 + 2] = 0x00;  // the zlib header of the first channel
  }
  std::string lab = with(base, 24, std::string("\x00\x09", 2));

  const std::vector<Case> cases = {
      {"empty", "", "not a Photoshop document"},
      {"short header", base.substr(0, 20), "not a Photoshop document"},
      {"signature", with(base, 0, "8BPX"), "not a Photoshop document"},
      {"version", with(base, 4, std::string("\x00\x03", 2)), "unsupported document version 3"},
      {"channels", with(base, 12, std::string("\x00\x00", 2)), "unsupported channel count 0"},
      {"depth", with(base, 22, std::string("\x00\x07", 2)), "unsupported bit depth 7"},
      {"width", with(base, 18, std::string("\x00\x00\x00\x00", 4)), "unsupported document size 0 x 2"},
      {"section past the end", with(base, 34, std::string("\x7f\x00\x00\x00", 4)),
       "the layer and mask section runs past the end of its section"},
      {"truncated records", base.substr(0, record + 10), "the layer and mask section runs past"},
      {"channel longer than the section", with(base, first_length, std::string("\x00\x10\x00\x00", 4)),
       "channel data runs past the end of the layer section"},
      {"unknown compression", unknown_compression, "unknown channel compression 7"},
      {"damaged zlib data", bad_zip, "ZIP channel data is damaged or short"},
      {"Lab colour", lab, "unsupported colour mode 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = psd::parse(c.bytes);
    std::string error;
    if (!d) {
      error = d.error();
    } else {
      auto px = psd::composite(*d, [](const psd::Layer&) { return true; });
      ASSERT_FALSE(px) << "no error";
      error = px.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(PsdReader, LimitsStopHugeCanvasesAndLayersBeforeAnyAllocation) {
  w::Document doc;
  doc.width = 30000;
  doc.height = 30000;
  auto d = parse_ok(w::write(doc));
  auto px = psd::composite(d, [](const psd::Layer&) { return true; }, psd::Limits{1000});
  ASSERT_FALSE(px);
  EXPECT_EQ(px.error(), "the document is too large to composite (30000 x 30000)");

  // A layer whose rectangle spans the whole 32-bit range, with a few bytes of data.
  w::Document wide;
  wide.width = wide.height = 2;
  w::Layer l;
  l.name = "Wide";
  l.top = -2000000000;
  l.left = -2000000000;
  l.bottom = 2000000000;
  l.right = 2000000000;
  wide.layers = {l};
  std::string bytes = w::write(wide);
  auto wd = parse_ok(bytes);
  wd.layers[0].channels.push_back({0, 0, 2});
  px = psd::composite(wd, [](const psd::Layer&) { return true; });
  ASSERT_FALSE(px);
  EXPECT_EQ(px.error(), "a layer is too large (4000000000 x 4000000000)");
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

// Two documents written by another program (ImageMagick 6.9 of Debian 12):
//   convert \( -size 40x30 xc:'rgb(10,20,30)' -set label Backdrop \)  (its flattened picture)
//     \( -size 40x30 xc:'rgb(10,20,30)' -set label Backdrop \)
//     \( -size 20x10 xc:red -set label A1 -repage +5+3 \)
//     \( -size 10x8 xc:'rgba(0,0,255,0.5)' -set label 'Titel Ä' -repage +25+15 \)
//     \( -size 6x4 xc:lime -set label img_C2 -repage +30+2 \) -compress RLE imagemagick_rle_16bit.psd
// and the same with "-depth 8 -compress Zip" for imagemagick_zip_8bit.psd. That
// writer stores its blend key byte-swapped ("mron"), names as UTF-8 without
// a Unicode block, and the transparency channel last.
TEST(PsdReader, DocumentsWrittenByAnotherProgram) {
  for (const char* file : {"imagemagick_rle_16bit.psd", "imagemagick_zip_8bit.psd"}) {
    SCOPED_TRACE(file);
    auto bytes = read_file(std::string(ZEMLOX_SOURCE_DIR) + "/tests/psd_import/fixtures/" + file);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto d = parse_ok(*bytes);
    EXPECT_EQ(d.width, 40u);
    EXPECT_EQ(d.height, 30u);
    std::vector<std::string> names;
    for (const auto& l : d.layers) names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Backdrop", "A1", "Titel \xC3\x84", "img_C2"}));
    const psd::Rect r = d.layers[1].rect;
    EXPECT_EQ(std::make_tuple(r.top, r.left, r.bottom, r.right), std::make_tuple(3, 5, 13, 25));

    const auto all = composite_all(d);
    EXPECT_EQ(at(all, 40, 0, 0), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(at(all, 40, 10, 5), (Pixel{255, 0, 0, 255}));
    // Half-transparent blue over the backdrop. The 16-bit file holds the
    // transparency byte-swapped (FF7F for 7FFF), which the format reads as
    // nearly opaque; the 8-bit file holds 128.
    const bool swapped = std::string(file).find("16bit") != std::string::npos;
    EXPECT_EQ(at(all, 40, 26, 16), swapped ? (Pixel{0, 0, 255, 255}) : (Pixel{5, 10, 143, 255}));
    EXPECT_EQ(at(all, 40, 31, 3), (Pixel{0, 255, 0, 255}));
    auto artwork = psd::composite(d, [](const psd::Layer& l) { return l.name != "A1" && l.name != "img_C2"; });
    ASSERT_TRUE(artwork) << artwork.error();
    EXPECT_EQ(at(*artwork, 40, 10, 5), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(at(*artwork, 40, 31, 3), (Pixel{10, 20, 30, 255}));
  }
}

}  // namespace
}  // namespace zx

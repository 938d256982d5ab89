// Photoshop document reader (PSD, and its large form PSB) written from the
// published file format: header, layer records with their additional
// information blocks (Unicode names, section dividers, type-tool data, fill
// opacity), raw, RLE (PackBits) and ZIP channels (zlib, with and without
// prediction), and a compositor that flattens a chosen set of layers into
// one 8-bit RGBA picture of the document's size.
//
// The reader keeps the file's bytes and decodes channel data only when a
// picture is composited. Every length in the file is checked against the
// bytes present, and every allocation against Limits, so a damaged or
// hostile document ends in an error text, never in a crash or an unbounded
// allocation.
#pragma once

#include "common/expected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx::psd {

// As stored in a layer record; edges may lie outside the canvas.
struct Rect {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
};

enum class ColorMode : std::uint16_t {
  Bitmap = 0,
  Grayscale = 1,
  Indexed = 2,
  Rgb = 3,
  Cmyk = 4,
  Multichannel = 7,
  Duotone = 8,
  Lab = 9,
};

// A group folder (a pair of section-divider records in the file).
struct Group {
  std::string name;
  bool hidden = false;
  std::uint8_t opacity = 255;
  int parent = -1;  // index into Document::groups, -1 at the top
};

struct ChannelRef {
  std::int16_t id = 0;        // 0.. colour, -1 transparency, -2 user mask, -3 real user mask
  std::uint64_t offset = 0;   // of the compression word in the file
  std::uint64_t length = 0;   // including the compression word
};

struct Layer {
  std::string name;  // the Unicode name when the file has one, else the record's name (invalid UTF-8 repaired)
  Rect rect;
  std::uint8_t opacity = 255;
  std::uint8_t fill_opacity = 255;  // "iOpa"
  std::string blend_mode;           // four-character key ("norm", "mul ", ...)
  bool clipped = false;             // clipped to the base layer below it
  bool hidden = false;
  int group = -1;  // innermost enclosing group, -1 at the top
  // The raw content of the layer's "TySh" block (after its length field).
  std::optional<std::string> type_tool;

  std::vector<ChannelRef> channels;
  struct Mask {
    Rect rect;
    std::uint8_t default_color = 0;
    bool disabled = false;
  };
  std::optional<Mask> mask;
};

struct Document {
  std::uint16_t version = 1;  // 1 PSD, 2 PSB
  std::uint16_t channel_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t depth = 8;  // bits per channel: 1, 8, 16 or 32
  ColorMode color_mode = ColorMode::Rgb;
  // In file order (bottom of the stack first); group folders are not layers.
  std::vector<Layer> layers;
  std::vector<Group> groups;
  // The document's own flattened picture, used when it has no layer at all.
  std::uint64_t merged_offset = 0;
  bool merged_has_alpha = false;

  std::shared_ptr<const std::string> bytes;
};

struct Limits {
  // Largest canvas or layer (width × height) decoded or composited.
  std::uint64_t max_pixels = std::uint64_t{1} << 26;
};

// Parses a whole document: every length is checked against the bytes
// present, no pixel is decoded yet. Fails with a short English error text.
Expected<Document> parse(std::string bytes);

// Composites the visible layers that pass `include` (in file order, each
// with its opacity, fill opacity, transparency channel, user mask, blend
// mode, clipping and the visibility and opacity of its enclosing groups)
// into un-premultiplied RGBA rows of width × 4 bytes. A document without
// layers gives its own flattened picture.
using LayerFilter = std::function<bool(const Layer&)>;
Expected<std::vector<std::uint8_t>> composite(const Document& doc, const LayerFilter& include,
                                              const Limits& limits = {});

}  // namespace zx::psd

// The text style of a type layer, read from the raw content of its type-tool
// block ("TySh"): the transform at fixed offsets, then a plain byte scan of
// the text-engine data for the font size, fill colour, font, justification
// and shape type. Style problems never fail an import: they only remove the
// style or fall back to defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::psd {

struct TextStyle {
  double size = 0;                 // font size times the transform's scale
  std::string color = "#000000";   // "#rrggbb", lower-case
  std::string font;                // from the document's font set; empty when none
  std::string align = "left";      // "left", "right" or "center"
  double anchor_x = 0;             // tx of the transform, document pixels
  double anchor_y = 0;             // ty
  bool is_box = false;             // paragraph (box) text
};

// The number right after the first occurrence of `key`: the longest run of
// digits, "-" and "." read as a decimal number; nothing when the key is
// missing or the run is empty or not a number ("-", "1.2.3", "1-2").
std::optional<double> number_after_key(std::string_view data, std::string_view key);

// The font names of the font set in the engine data `e`, in order.
std::vector<std::string> font_set_names(std::string_view e);

// The style of a layer with type-tool block content `type_tool`; nothing
// when the block is shorter than 50 bytes, has no engine data or no usable
// font size.
std::optional<TextStyle> text_style(std::string_view type_tool);

}  // namespace zx::psd

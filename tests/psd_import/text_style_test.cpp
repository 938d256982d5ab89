#include "psd_import/psd_writer.hpp"
#include "psd_import/text_style.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zx {
namespace {

namespace w = test::psdw;

TEST(PsdTextStyle, NumberAfterKeyReadsOnlyTheRunAfterTheFirstOccurrence) {
  struct Case {
    std::string data;
    const char* key;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"/Font 12 ", "/Font ", 12},
      {"/Font -3.5>>", "/Font ", -3.5},
      {"/Font 5.", "/Font ", 5},
      {"/Font .5", "/Font ", 0.5},
      {"/Font -.25", "/Font ", -0.25},
      {"/FontSize 9 /Font 2", "/Font ", 2},  // the blank belongs to the key
      {"/FontSet 4", "/Font ", std::nullopt},
      {"/Font x /Font 3", "/Font ", std::nullopt},  // only the first occurrence counts
      {"/Font ", "/Font ", std::nullopt},
      {"/Font -", "/Font ", std::nullopt},
      {"/Font .", "/Font ", std::nullopt},
      {"/Font 1.2.3", "/Font ", std::nullopt},
      {"/Font 1-2", "/Font ", std::nullopt},
      {"/Font --1", "/Font ", std::nullopt},
      {"/Font 7e3", "/Font ", 7},  // the run stops at the "e"
      {"nothing here", "/Font ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(psd::number_after_key(c.data, c.key), c.want);
  }
}

// The style of a type-tool block built from the transform and engine parts.
std::optional<psd::TextStyle> style_of(const w::Engine& e, double xy = 0, double yy = 1, double tx = 0,
                                       double ty = 0) {
  return psd::text_style(w::type_tool(1, xy, 0, yy, tx, ty, w::engine_data(e)));
}

TEST(PsdTextStyle, SizeIsTheFontSizeTimesTheTransformScale) {
  struct Case {
    double xy, yy;
    const char* font_size;
    std::optional<double> size;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0, 2, "24.0", 48},
      {0, 0, "24.0", 24},   // no scale: 1
      {3, 4, "10", 50},     // the root of xy² + yy²
      {0, nan, "24", 24},   // a scale that is not finite counts as 1
      {0, inf, "24", 24},
      {0, 1e150, "1e300", 1e150},  // the run is "1"
      {0, 1, "0", std::nullopt},
      {0, 1, "-5", std::nullopt},
      {0, 1, "--5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.font_size);
    w::Engine e;
    e.font_size = c.font_size;
    const auto st = style_of(e, c.xy, c.yy);
    ASSERT_EQ(st.has_value(), c.size.has_value());
    if (st) {
      EXPECT_DOUBLE_EQ(st->size, *c.size);
    }
  }
  // No font size anywhere after the style run: no style. (The document's
  // style sheets come after the style run and count when they have one.)
  w::Engine none;
  none.font_size.reset();
  none.style_sheet_set = false;
  EXPECT_FALSE(style_of(none));
  none.style_sheet_set = true;
  ASSERT_TRUE(style_of(none));
  EXPECT_EQ(style_of(none)->size, 12);
}

TEST(PsdTextStyle, FillColourTakesTheSecondToFourthValues) {
  struct Case {
    std::optional<std::string> values;
    const char* colour;
  };
  const std::vector<Case> cases = {
      {"1.0 1.0 .5 0.0", "#ff8000"},
      {"1.0 0.0 0.0 0.0", "#000000"},
      {"1.0 1.0", "#000000"},                      // fewer than four numbers
      {"1 2 -1 0.5", "#ff0080"},                    // clamped to 0..1
      {"1 x 0.2 y 0.4 0.6", "#336699"},             // pieces that are no numbers are skipped
      {"0\t0.2\n0.4 \r0.6", "#336699"},               // any white space
      {"0\xC2\xA0" "0.2 0.4 0.6", "#336699"},           // a no-break space separates too
      {"1 0.501961 0.503 0.498", "#80807f"},
      {std::nullopt, "#000000"},                     // no fill colour
      {std::string("1 \xff\xfe 1 1 1"), "#000000"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.value_or("(none)"));
    w::Engine e;
    e.fill_values = c.values;
    const auto st = style_of(e);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->color, c.colour);
  }
}

TEST(PsdTextStyle, FontComesFromTheFontSetByIndex) {
  struct Case {
    std::optional<std::string> index;
    std::vector<std::string> names;
    std::vector<std::string> raw_names;
    const char* font;
  };
  // Code units whose bytes are ")" and "\": stored escaped.
  const std::string escaped = std::string("\xFE\xFF\x00" "A\x01\\)\x01\\\\", 10);
  const std::vector<Case> cases = {
      {"1", {"Arial", "Helvetica Neue"}, {}, "Helvetica Neue"},
      {"5", {"Arial", "Helvetica Neue"}, {}, ""},
      {"0", {"Arial"}, {}, "Arial"},
      {"-1", {"Arial", "Other"}, {}, "Arial"},   // a negative index is 0
      {"1.9", {"Arial", "Other"}, {}, "Other"},  // truncated
      {std::nullopt, {"Arial", "Other"}, {}, "Arial"},
      {"0", {"\xE6\x98\x8E\xE6\x9C\x9D Pro"}, {}, "\xE6\x98\x8E\xE6\x9C\x9D Pro"},
      {"0", {}, {escaped}, "A\xC4\xA9\xC5\x9C"},                           // Aĩ Ŝ from 01 29 and 01 5C
      {"0", {}, {std::string("\xFE\xFF\xD8\x00\x00" "A", 6)}, "\xEF\xBF\xBD" "A"},  // unpaired surrogate
      {"0", {}, {std::string("\x00" "B\x00", 3)}, "B"},  // no byte-order mark, odd last byte dropped
      {"0", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.font);
    w::Engine e;
    e.font = c.index;
    e.font_names = c.names;
    e.raw_font_names = c.raw_names;
    const auto st = style_of(e);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->font, c.font);
  }
}

TEST(PsdTextStyle, FontSetScanStopsAtTheStyleSheetSetAndTheAreaEnd) {
  const std::string e = "<< /ResourceDict << /FontSet [ << /Name (" + w::utf16be_with_bom("One") +
                        ") >> ] /StyleSheetSet [ << /Name (" + w::utf16be_with_bom("Normal") + ") >> ] >> >>";
  EXPECT_EQ(psd::font_set_names(e), std::vector<std::string>{"One"});
  const std::string unclosed = "<< /FontSet [ << /Name (" + w::utf16be_with_bom("Cut");
  EXPECT_EQ(psd::font_set_names(unclosed), std::vector<std::string>{"Cut"});
  EXPECT_TRUE(psd::font_set_names("<< /Font 0 >>").empty());
}

TEST(PsdTextStyle, AlignmentAndBoxTextAndAnchors) {
  struct Case {
    std::optional<std::string> justification;
    bool paragraph_run;
    std::optional<std::string> shape;
    const char* align;
    bool is_box;
  };
  const std::vector<Case> cases = {
      {"2", true, "1", "center", true},      {"1", true, "0", "right", false},
      {"0", true, std::nullopt, "left", false}, {"2", false, "1.7", "left", true},  // no paragraph run
      {std::nullopt, true, "2", "left", false}, {"-1", true, "-1", "left", false},
      {"2.9", true, "x", "center", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    w::Engine e;
    e.justification = c.justification;
    e.paragraph_run = c.paragraph_run;
    e.shape_type = c.shape;
    const auto st = style_of(e, 0, 1, 812.5, -40.25);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->align, c.align);
    EXPECT_EQ(st->is_box, c.is_box);
    EXPECT_EQ(st->anchor_x, 812.5);
    EXPECT_EQ(st->anchor_y, -40.25);
  }
}

TEST(PsdTextStyle, OnlyTheStyleRunIsSearchedForTheStyleAndShortOrIncompleteBlocksHaveNone) {
  // A font size, font and colour before the style run (in the paragraph's
  // default style) must not be taken.
  std::string engine = w::engine_data(w::Engine{});
  engine.insert(engine.find("/ParagraphRun"),
                "/FontSize 99 /Font 1 /FillColor << /Values [ 1 0 1 0 ] >> ");
  auto st = psd::text_style(w::type_tool(1, 0, 0, 1, 0, 0, engine));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 24);
  EXPECT_EQ(st->color, "#000000");
  EXPECT_EQ(st->font, "Arial");

  const std::string block = w::type_tool(1, 0, 0, 1, 0, 0, w::engine_data(w::Engine{}));
  EXPECT_FALSE(psd::text_style(block.substr(0, 49)));
  EXPECT_FALSE(psd::text_style(std::string(60, '\0') + "<< /FontSize 12 >>"));           // no EngineData
  EXPECT_FALSE(psd::text_style(std::string(60, '\0') + "EngineData /FontSize 12 >>"));    // no "<<"
  EXPECT_TRUE(psd::text_style(std::string(50, '\0') + "EngineData<</FontSize 12 "));      // 50 bytes are enough
}

}  // namespace
}  // namespace zx

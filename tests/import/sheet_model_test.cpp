// The sheet model's rules: cell conversion, time texts, width estimate,
// pages, the JSON forms, and the sheet building over a workbook whose ranges
// the test chooses.
#include "import/sheet_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace zx {
namespace {

using workbook::Cell;
using workbook::CellKind;
using workbook::CellRange;

CellValue T(std::string s) { return CellValue::make_text(std::move(s)); }
CellValue N(double x) { return CellValue::make_number(x); }
CellValue E() { return CellValue::empty(); }

TEST(SheetModel, CellConversionFollowsTheReaderKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Cell in;
    CellValue want;
  };
  const std::vector<Case> cases = {
      {"integer", Cell::make_int(-7), N(-7)},
      {"float", Cell::make_float(2.5), N(2.5)},
      {"text", Cell::make_text("a b"), T("a b")},
      {"true", Cell::make_bool(true), T("TRUE")},
      {"false", Cell::make_bool(false), T("FALSE")},
      {"error", Cell::make_error(), E()},
      {"empty", Cell{}, E()},
      {"half a day", Cell::make_date(0.5, false, false), T("12:00:00")},
      {"day zero", Cell::make_date(0, false, false), T("0:00:00")},
      {"duration over a day", Cell::make_date(1.5, true, false), T("36:00:00")},
      {"rounds up to 24 h", Cell::make_date(0.99999999, false, false), T("24:00:00")},
      {"a date stays its serial", Cell::make_date(45000.25, false, true), N(45000.25)},
      {"exactly one day", Cell::make_date(1.0, false, false), N(1.0)},
      {"negative serial", Cell::make_date(-0.5, false, false), N(-0.5)},
      {"negative duration", Cell::make_date(-0.5, true, false), T("0:00:00")},
      {"iso date-time", Cell::make_iso(CellKind::DateTimeIso, "2024-03-05T14:30:15.250"), T("2024-03-05 14:30:15")},
      {"iso time on 1899", Cell::make_iso(CellKind::DateTimeIso, "1899-12-30T08:05:00"), T("08:05:00")},
      {"iso year 1900 with plus", Cell::make_iso(CellKind::DateTimeIso, "+1900-01-01T01:00:00"), T("01:00:00")},
      {"iso year 1901", Cell::make_iso(CellKind::DateTimeIso, "1901-01-01T01:00:00"), T("1901-01-01 01:00:00")},
      {"iso without T", Cell::make_iso(CellKind::DateTimeIso, "14:30"), T("14:30")},
      {"iso year not a number", Cell::make_iso(CellKind::DateTimeIso, "ab-01T02:00"), T("ab-01 02:00")},
      {"duration all parts", Cell::make_iso(CellKind::DurationIso, "P1DT2H3M4.6S"), T("26:03:05")},
      {"minutes not carried", Cell::make_iso(CellKind::DurationIso, "PT90M"), T("0:90:00")},
      {"days only", Cell::make_iso(CellKind::DurationIso, "P2D"), T("48:00:00")},
      {"unreadable hours", Cell::make_iso(CellKind::DurationIso, "PTxH5M"), T("0:05:00")},
      {"half second rounds away", Cell::make_iso(CellKind::DurationIso, "PT4.5S"), T("0:00:05")},
      {"ods time of day", Cell::make_iso(CellKind::DurationIso, "PT14H30M15S"), T("14:30:15")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(data_to_cell_value(c.in), c.want);
  }
  const CellValue nan_date = data_to_cell_value(Cell::make_date(nan, false, false));
  EXPECT_EQ(nan_date.kind, CellValue::Kind::Number);
  EXPECT_TRUE(std::isnan(nan_date.number));
}

TEST(SheetModel, JsonFormsKeepTheirKeyOrderAndWriteNonFiniteAsNull) {
  EXPECT_EQ(to_json(T("x")).dump(), R"({"kind":"Text","value":"x"})");
  EXPECT_EQ(to_json(N(1.5)).dump(), R"({"kind":"Number","value":1.5})");
  EXPECT_EQ(to_json(N(std::numeric_limits<double>::infinity())).dump(), R"({"kind":"Number","value":null})");
  EXPECT_EQ(to_json(E()).dump(), R"({"kind":"Empty"})");

  SheetData s;
  s.sheet_name = "S";
  s.title_row = SheetRow{0, {T("t")}};
  s.pages = {SheetPage{0, {SheetRow{2, {N(3)}}}}};
  s.total_data_rows = 1;
  s.col_widths = {std::nan(""), 4};
  s.raw_rows = {{T("t")}, {E()}, {N(3)}};
  SpreadsheetResult r{"/x.xlsx", {s}};
  EXPECT_EQ(to_json(r).dump(),
            R"({"file_path":"/x.xlsx","sheets":[{"sheet_name":"S","title_row":{"row_index":0,"cells":[{"kind":"Text","value":"t"}]},)"
            R"("header_row":null,"pages":[{"page_index":0,"rows":[{"row_index":2,"cells":[{"kind":"Number","value":3.0}]}]}],)"
            R"("total_data_rows":1,"col_widths":[null,4.0],"raw_rows":[[{"kind":"Text","value":"t"}],[{"kind":"Empty"}],)"
            R"([{"kind":"Number","value":3.0}]]}]})");
}

TEST(SheetModel, WidthEstimateCountsCharactersOfTheWrittenValue) {
  struct Case {
    const char* what;
    std::vector<CellRow> rows;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"two Japanese characters and 12", {{T("日本")}, {N(12)}}, {3}},
      {"a fraction is written with four decimals", {{N(3.14159)}}, {6}},
      {"a whole number from 1e10 on too", {{N(12345678901)}}, {16}},
      {"a whole number below 1e10 without", {{N(-1234567890)}}, {11}},
      {"empty column", {{E()}, {E()}}, {3}},
      {"characters, not bytes", {{T("ÄÖÜäöü")}}, {6}},
      {"a short row counts 1 for its missing cells", {{T("abcd"), T("abcdef")}, {T("a")}}, {4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(estimate_col_widths(c.rows, c.want.size()), c.want);
  }
}

TEST(SheetModel, PagesHoldTwentyRowsAndKeepRowPositions) {
  std::vector<CellRow> rows(49, CellRow{E()});
  const auto data = build_data_rows(rows);
  ASSERT_EQ(data.size(), 47u);
  EXPECT_EQ(data.front().row_index, 2u);
  EXPECT_EQ(data.back().row_index, 48u);
  const auto pages = paginate_rows(data);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].rows.size(), 20u);
  EXPECT_EQ(pages[1].rows.size(), 20u);
  EXPECT_EQ(pages[2].rows.size(), 7u);
  EXPECT_EQ(pages[2].page_index, 2u);
  EXPECT_EQ(pages[1].rows.front().row_index, 22u);
  EXPECT_TRUE(paginate_rows({}).empty());
  EXPECT_TRUE(build_data_rows({{E()}, {E()}}).empty());
}

// A workbook whose sheets the test spells out.
class FakeBook : public workbook::Workbook {
 public:
  std::vector<std::string> names;
  std::map<std::string, Expected<CellRange>> ranges;
  const std::vector<std::string>& sheet_names() const override { return names; }
  Expected<CellRange> worksheet_range(const std::string& name) override { return ranges.at(name); }

  void add(std::string name, Expected<CellRange> r) {
    names.push_back(name);
    ranges.emplace(std::move(name), std::move(r));
  }
};

// `rows` × `cols` text cells "r,c" with the range's top left at (row0, col0).
CellRange grid(std::uint32_t row0, std::uint32_t col0, std::uint32_t rows, std::uint32_t cols) {
  CellRange r;
  r.first_row = row0;
  r.first_col = col0;
  r.last_row = row0 + rows - 1;
  r.last_col = col0 + cols - 1;
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < cols; ++j)
      r.cells.push_back(Cell::make_text(std::to_string(row0 + i) + "," + std::to_string(col0 + j)));
  return r;
}

TEST(SheetModel, SheetsThatFailOrHoldNoCellsAreLeftOut) {
  FakeBook book;
  book.add("broken", Unexpected{"damaged"});
  book.add("empty", CellRange{});
  book.add("one row", grid(0, 0, 1, 2));
  const auto r = build_sheets(book, std::vector<SheetColumnWidths>(3), "f");
  ASSERT_EQ(r.sheets.size(), 1u);
  const SheetData& s = r.sheets[0];
  EXPECT_EQ(s.sheet_name, "one row");
  ASSERT_TRUE(s.title_row);
  EXPECT_FALSE(s.header_row);
  EXPECT_TRUE(s.pages.empty());
  EXPECT_EQ(s.total_data_rows, 0u);

  FakeBook none;
  none.add("empty", CellRange{});
  EXPECT_EQ(to_json(build_sheets(none, std::vector<SheetColumnWidths>(1), "f"))["sheets"], json::array());
}

TEST(SheetModel, FileWidthsLineUpWithTheRangeAndFillOrKeepTheirLength) {
  struct Case {
    const char* what;
    CellRange range;
    SheetColumnWidths spans;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"3 widths on 5 columns get 8.43 twice", grid(0, 0, 2, 5), {{1, 3, 20}}, {20, 20, 20, 8.43, 8.43}},
      {"7 widths on 5 columns stay 7", grid(0, 0, 2, 5), {{1, 7, 11}}, {11, 11, 11, 11, 11, 11, 11}},
      {"a range from C skips the widths of A and B", grid(2, 2, 2, 3), {{1, 1, 30}, {2, 2, 25}, {3, 5, 9}},
       {9, 9, 9}},
      {"a whole-column entry counts to the last used column", grid(0, 0, 2, 3), {{1, 16384, 12}}, {12, 12, 12}},
      {"widths only left of the range: estimate", grid(0, 3, 2, 2), {{1, 2, 40}}, {3, 3}},
      {"no entries: estimate", grid(0, 0, 2, 2), {}, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBook book;
    book.add("s", c.range);
    const auto r = build_sheets(book, {c.spans}, "f");
    ASSERT_EQ(r.sheets.size(), 1u);
    EXPECT_EQ(r.sheets[0].col_widths, c.want);
  }
}

TEST(SheetModel, ARangeStartingAtB3TakesRowThreeAsTitleAndEstimatesFromB) {
  FakeBook book;
  book.add("s", grid(2, 1, 3, 2));
  const auto r = build_sheets(book, std::vector<SheetColumnWidths>(1), "f");
  const SheetData& s = r.sheets.at(0);
  EXPECT_EQ(s.title_row->row_index, 0u);
  EXPECT_EQ(s.title_row->cells.front(), T("2,1"));
  EXPECT_EQ(s.header_row->cells.front(), T("3,1"));
  EXPECT_EQ(s.pages.at(0).rows.at(0).row_index, 2u);
  EXPECT_EQ(s.col_widths, (std::vector<double>{3, 3}));
}

TEST(SheetModel, ColumnMapTable) {
  struct Case {
    const char* what;
    SheetColumnWidths spans;
    std::uint32_t first, last;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"gaps get the default width", {{1, 3, 20}, {5, 5, 9.5}}, 1, 5, {20, 20, 20, 8.43, 9.5}},
      {"a later entry wins where they overlap", {{1, 4, 10}, {2, 3, 15}}, 1, 4, {10, 15, 15, 10}},
      {"lined up with a range from C", {{1, 3, 20}, {5, 5, 9.5}}, 3, 5, {20, 8.43, 9.5}},
      {"whole columns cut to the used ones", {{1, 2, 20}, {3, 16384, 11}}, 1, 5, {20, 20, 11, 11, 11}},
      {"whole columns reach a further named column", {{1, 16384, 12}, {5, 5, 9.5}}, 1, 3, {12, 12, 12, 12, 9.5}},
      {"beyond the last column counts as whole columns", {{1, 99999, 7}}, 1, 2, {7, 7}},
      {"column 0 is not a column", {{0, 2, 5}}, 1, 2, {5, 5}},
      {"nothing at or after the first column", {{1, 2, 20}}, 4, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(col_widths_from_map(c.spans, c.first, c.last), c.want);
  }
}

}  // namespace
}  // namespace zx

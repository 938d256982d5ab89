// The sheet model's rules: cell conversion, time texts, width estimate,
// pages, the JSON text, and the sheet building over a workbook whose ranges
// the test chooses.
#include "import/sheet_model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>

namespace zx {
namespace {

using workbook::Cell;
using workbook::CellKind;
using workbook::CellRange;
using json = nlohmann::ordered_json;

CellValue T(std::string s) { return CellValue::make_text(std::move(s)); }
CellValue N(double x) { return CellValue::make_number(x); }
CellValue E() { return CellValue::empty(); }

// A plain serial from 0 up to, but not including, 1 is a time of day; from 1 on, or below 0, it
// stays a number. A duration is always written as time, with hours running past 24, and a negative
// one becomes "0:00:00". Seconds are rounded: 0.99999999 × 86400 is 86399.999, which gives
// "24:00:00" and not "0:00:00".
TEST(SheetModel, CellConversionFollowsTheReaderKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // In the make_date() cells the first flag marks a duration and the second a date. With both
    // false the size of the serial decides whether it is a time.
    Cell in;
    CellValue want;
  };
  // ISO date-times lose their fraction and get a blank for the T; with a year up to 1900 only the
  // time is kept. ISO durations turn days into hours, so P1DT2H3M4.6S gives 24 + 2 = 26 hours and
  // 4.6 rounds to 5 seconds: "26:03:05". Minutes are not carried, so PT90M is "0:90:00", and an
  // unreadable part counts as 0.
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
  // Kept out of the table because NaN is unequal even to itself, so the comparison there could not
  // succeed.
  const CellValue nan_date = data_to_cell_value(Cell::make_date(nan, false, false));
  EXPECT_EQ(nan_date.kind, CellValue::Kind::Number);
  EXPECT_TRUE(std::isnan(nan_date.number));
}

TEST(SheetModel, CellJsonKeepsItsKeyOrderAndWritesNonFiniteAsNull) {
  // The raw text is compared, not parsed JSON, so that the key order and the way numbers are
  // written are fixed too. A whole number such as 3 has to appear as 3.0, and infinity, which JSON
  // cannot express, as null.
  EXPECT_EQ(cell_json(T("x")), R"({"kind":"Text","value":"x"})");
  EXPECT_EQ(cell_json(N(1.5)), R"({"kind":"Number","value":1.5})");
  EXPECT_EQ(cell_json(N(3)), R"({"kind":"Number","value":3.0})");
  EXPECT_EQ(cell_json(N(std::numeric_limits<double>::infinity())), R"({"kind":"Number","value":null})");
  EXPECT_EQ(cell_json(E()), R"({"kind":"Empty"})");
}

// A workbook whose sheets the test spells out.
class FakeBook : public workbook::Workbook {
 public:
  // The order of the sheets lives here, since the map below sorts by name.
  std::vector<std::string> names;
  std::map<std::string, Expected<CellRange>> ranges;
  const std::vector<std::string>& sheet_names() const override { return names; }
  // An unknown name makes at() throw. The stored range or error is copied out, so a sheet can be
  // asked for more than once.
  Expected<CellRange> worksheet_range(const std::string& name) override { return ranges.at(name); }

  // The name is copied into the list before it is moved into the map; the other way round the list
  // would get a moved-from string. Names have to differ, because emplace() keeps the first range
  // of a repeated name.
  void add(std::string name, Expected<CellRange> r) {
    names.push_back(name);
    ranges.emplace(std::move(name), std::move(r));
  }
};

// A range of `rows` rows of the given cells, its top left at (row0, col0).
CellRange range_of(std::vector<std::vector<Cell>> rows, std::uint32_t row0 = 0, std::uint32_t col0 = 0) {
  CellRange r;
  r.first_row = row0;
  r.first_col = col0;
  // There has to be at least one row, and all rows need as many cells as the first. The width
  // comes from that row alone, while the cells go in one after another without row marks.
  r.last_row = row0 + static_cast<std::uint32_t>(rows.size()) - 1;
  r.last_col = col0 + static_cast<std::uint32_t>(rows.at(0).size()) - 1;
  for (auto& row : rows)
    for (auto& c : row) r.push_back(c);
  return r;
}

// `rows` × `cols` text cells "r,c" with the range's top left at (row0, col0).
CellRange grid(std::uint32_t row0, std::uint32_t col0, std::uint32_t rows, std::uint32_t cols) {
  // The texts carry the absolute zero-based position, not the one within the range, so a test can
  // see which sheet cell ended up where. Both counts have to be at least 1, or the unsigned last
  // row or column would wrap around.
  CellRange r;
  r.first_row = row0;
  r.first_col = col0;
  r.last_row = row0 + rows - 1;
  r.last_col = col0 + cols - 1;
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < cols; ++j)
      r.push_back(Cell::make_text(std::to_string(row0 + i) + "," + std::to_string(col0 + j)));
  return r;
}

// The answer's text for `book`, and the same parsed.
std::string text_of(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths, std::string path = "f") {
  // A new budget with the default limits for each call, so cells counted in one call do not weigh
  // on the next.
  workbook::ImportBudget budget;
  auto text = sheets_json(book, widths, path, budget);
  EXPECT_TRUE(text) << text.error();
  // The fallback is valid JSON, so after a reported failure sheets_of() can still parse it instead
  // of throwing.
  return text ? *text : std::string("{}");
}
json sheets_of(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths) {
  return json::parse(text_of(book, widths));
}

TEST(SheetModel, TheAnswerIsWrittenInTheFormThePagesRead) {
  FakeBook book;
  book.add("S\"q", range_of({{Cell::make_text("t\n\x01"), Cell{}},
                               {Cell::make_float(-0.0), Cell::make_float(std::nan(""))},
                               {Cell::make_int(3), Cell::make_float(1e21)}}));
  // The second width is 27 because 1e21 is measured as 22 digits plus a point and four decimals,
  // although the JSON writes it as 1e+21. Title and header rows appear twice, on their own and
  // again in raw_rows, while total_data_rows leaves them out.
  EXPECT_EQ(text_of(book, {{}}, "/x.xlsx"),
            R"({"file_path":"/x.xlsx","sheets":[{"sheet_name":"S\"q",)"
            R"("title_row":{"row_index":0,"cells":[{"kind":"Text","value":"t\n\u0001"},{"kind":"Empty"}]},)"
            R"("header_row":{"row_index":1,"cells":[{"kind":"Number","value":-0.0},{"kind":"Number","value":null}]},)"
            R"("pages":[{"page_index":0,"rows":[{"row_index":2,"cells":[{"kind":"Number","value":3.0},{"kind":"Number","value":1e+21}]}]}],)"
            R"("total_data_rows":1,"col_widths":[3.0,27.0],)"
            R"("raw_rows":[[{"kind":"Text","value":"t\n\u0001"},{"kind":"Empty"}],)"
            R"([{"kind":"Number","value":-0.0},{"kind":"Number","value":null}],)"
            R"([{"kind":"Number","value":3.0},{"kind":"Number","value":1e+21}]]}]})");
}

TEST(SheetModel, WidthEstimateCountsCharactersOfTheWrittenValue) {
  struct Case {
    const char* what;
    std::vector<std::vector<Cell>> rows;
    double want;
  };
  // A column is never narrower than 3, which is why "日本" and 12, two characters each, give 3.
  // Lengths are taken after rounding: -9.99999 is written "-10.0000", 8 characters. The form
  // changes at 1e10: -1234567890 counts 11 characters as it stands, while 12345678901 counts 11
  // digits plus 5 for ".0000".
  const std::vector<Case> cases = {
      {"two Japanese characters and 12", {{Cell::make_text("日本")}, {Cell::make_int(12)}}, 3},
      {"a fraction is written with four decimals", {{Cell::make_float(3.14159)}}, 6},
      {"a fraction that rounds up into a new digit", {{Cell::make_float(-9.99999)}}, 8},
      {"a whole number from 1e10 on too", {{Cell::make_float(12345678901)}}, 16},
      {"a whole number below 1e10 without", {{Cell::make_float(-1234567890)}}, 11},
      {"a huge number printed whole", {{Cell::make_float(1e20)}}, 26},
      {"not a number", {{Cell::make_float(std::nan(""))}}, 3},
      {"empty column", {{Cell{}}, {Cell::make_error()}}, 3},
      {"characters, not bytes", {{Cell::make_text("ÄÖÜäöü")}}, 6},
      {"a converted time", {{Cell::make_date(1.5, true, false)}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBook book;
    book.add("s", range_of(c.rows));
    EXPECT_EQ(sheets_of(book, {{}})["sheets"][0]["col_widths"], json::array({c.want}));
  }
  EXPECT_EQ(cell_width(N(0.1)), 6u);
  // A single empty cell measures 1, so the minimum of 3 belongs to the column and not to the cell.
  EXPECT_EQ(cell_width(E()), 1u);
}

TEST(SheetModel, PagesHoldTwentyRowsAndKeepRowPositions) {
  FakeBook book;
  // Of 49 rows the first two are title and header, which leaves 47 data rows in pages of 20, 20
  // and 7. row_index counts from the top of the range: page 1 starts at 2 + 20 = 22 and the last
  // row is 2 + 40 + 6 = 48, the same index as in raw_rows.
  book.add("s", grid(0, 0, 49, 1));
  const json s = sheets_of(book, {{}})["sheets"][0];
  EXPECT_EQ(s["total_data_rows"], 47);
  const json& pages = s["pages"];
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["rows"].size(), 20u);
  EXPECT_EQ(pages[1]["rows"].size(), 20u);
  EXPECT_EQ(pages[2]["rows"].size(), 7u);
  EXPECT_EQ(pages[2]["page_index"], 2);
  EXPECT_EQ(pages[0]["rows"][0]["row_index"], 2);
  EXPECT_EQ(pages[1]["rows"][0]["row_index"], 22);
  EXPECT_EQ(pages[2]["rows"][6]["row_index"], 48);
  EXPECT_EQ(pages[2]["rows"][6]["cells"], s["raw_rows"][48]);
  EXPECT_EQ(s["raw_rows"].size(), 49u);

  FakeBook two;
  two.add("s", grid(0, 0, 2, 1));
  const json t = sheets_of(two, {{}})["sheets"][0];
  // With no data rows there is an empty list of pages, not one page without rows.
  EXPECT_EQ(t["pages"], json::array());
  EXPECT_EQ(t["total_data_rows"], 0);
}

TEST(SheetModel, SheetsThatFailAreReportedAndEmptyOnesLeftOut) {
  FakeBook book;
  book.add("broken", Unexpected{"damaged"});
  book.add("empty", CellRange{});
  book.add("one row", grid(0, 0, 1, 2));
  // One width entry is passed for each sheet of the workbook, including the broken and the empty
  // one, although only one sheet reaches the answer.
  const json r = sheets_of(book, std::vector<SheetColumnWidths>(3));
  ASSERT_EQ(r["sheets"].size(), 1u);
  const json& s = r["sheets"][0];
  EXPECT_EQ(s["sheet_name"], "one row");
  EXPECT_EQ(s["title_row"]["row_index"], 0);
  // The key stays in the answer as null when the range has only one row.
  EXPECT_TRUE(s["header_row"].is_null());
  EXPECT_EQ(s["pages"], json::array());
  EXPECT_EQ(s["total_data_rows"], 0);
  EXPECT_EQ(r["skipped_sheets"], json::parse(R"([{"sheet_name":"broken","reason":"damaged"}])"));

  // Without a failed sheet the answer has no such key; an empty workbook no sheets.
  FakeBook none;
  none.add("empty", CellRange{});
  EXPECT_EQ(text_of(none, std::vector<SheetColumnWidths>(1)), R"({"file_path":"f","sheets":[]})");
}

TEST(SheetModel, TheCellsOfAllSheetsTogetherAreHeldToTheLimit) {
  FakeBook book;
  book.add("a", grid(0, 0, 3, 2));
  book.add("b", grid(0, 0, 2, 2));
  workbook::ImportLimits limits;
  // The sheets hold 3 × 2 = 6 and 2 × 2 = 4 cells. Each fits into 9 alone, so only a count kept
  // across sheets can fail here. With 10 the sum just fits, which shows that the limit itself is
  // still allowed.
  limits.cells = 9;
  workbook::ImportBudget budget(limits);
  auto text = sheets_json(book, std::vector<SheetColumnWidths>(2), "f", budget);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Workbook too large: its sheets span more than 9 cells (the import limit)");
  limits.cells = 10;
  // A second budget, so that the cells counted in the failed run do not carry over.
  workbook::ImportBudget enough(limits);
  EXPECT_TRUE(sheets_json(book, std::vector<SheetColumnWidths>(2), "f", enough));
}

TEST(SheetModel, FileWidthsLineUpWithTheRangeAndFillOrKeepTheirLength) {
  struct Case {
    const char* what;
    CellRange range;
    SheetColumnWidths spans;
    json want;
  };
  // A span is first column, last column and width, counted from 1 with both ends included, while
  // grid() counts from 0. A grid at column 2 therefore starts at C, column 3, and takes its widths
  // from {3, 5, 9}. If no span reaches the range, the estimate applies: texts such as "0,3" have
  // three characters, giving 3.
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
    EXPECT_EQ(sheets_of(book, {c.spans})["sheets"][0]["col_widths"], c.want);
  }
}

TEST(SheetModel, ARangeStartingAtB3TakesRowThreeAsTitleAndEstimatesFromB) {
  FakeBook book;
  book.add("s", grid(2, 1, 3, 2));
  const json s = sheets_of(book, std::vector<SheetColumnWidths>(1))["sheets"][0];
  // row_index is relative to the range and so is 0 here, while the cell text "2,1" shows that the
  // title really comes from B3.
  EXPECT_EQ(s["title_row"]["row_index"], 0);
  EXPECT_EQ(s["title_row"]["cells"][0]["value"], "2,1");
  EXPECT_EQ(s["header_row"]["cells"][0]["value"], "3,1");
  EXPECT_EQ(s["pages"][0]["rows"][0]["row_index"], 2);
  EXPECT_EQ(s["col_widths"], json::array({3.0, 3.0}));
}

TEST(SheetModel, ColumnMapTable) {
  struct Case {
    const char* what;
    SheetColumnWidths spans;
    // First and last used column, counted from 1 like the spans.
    std::uint32_t first, last;
    std::vector<double> want;
  };
  // Spans reaching column 16384, the last one a sheet can have, are cut to the used columns,
  // unless another span names a column further right: {1, 16384, 12} with {5, 5, 9.5} and last
  // column 3 gives five widths, and column 4 takes 12. Other spans may run past the last used
  // column. An empty result means that no width is known, which is when the sheet building falls
  // back to its estimate.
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

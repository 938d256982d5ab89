// The fixture workbook (tests/import/fixtures, made by make_fixtures.py from
// one source) read in every format and checked against one expected sheet
// model: the places where the formats differ by rule (ods keeps dates as
// ISO text; only xlsx and xlsm give file widths) are spelled out per format.
#include "import/sheet_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zx {
namespace {

const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";

CellValue T(std::string s) { return CellValue::make_text(std::move(s)); }
CellValue N(double x) { return CellValue::make_number(x); }
CellValue E() { return CellValue::empty(); }

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The rows of the generator's "Long" sheet.
std::string long_name(int i) {
  char num[8];
  std::snprintf(num, sizeof num, "%02d", i);
  return std::string("選手") + num +
         " 山田太郎・鈴木一郎・佐藤花子・高橋健太・伊藤美咲・渡辺翔太の記録とコメント"
         "（共有文字列表が八千バイトを超えて続きのレコードに分かれる長さの文字列）第" +
         std::to_string(i) + "番";
}
std::string long_note(int i) { return "note " + std::to_string(i) + ": a plain ASCII remark to fill the table"; }

struct FormatCase {
  const char* file;
  bool ods;          // dates as ISO text
  bool file_widths;  // xlsx and xlsm: widths from the file
};

void expect_cells(const CellRow& got, const CellRow& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(where + " cell " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    if (want[i].kind == CellValue::Kind::Text) EXPECT_EQ(got[i].text, want[i].text);
    if (want[i].kind == CellValue::Kind::Number) EXPECT_NEAR(got[i].number, want[i].number, 1e-9);
  }
}

void expect_widths(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "column " << i;
}

TEST(WorkbookFixtures, EveryFormatGivesTheSameSheetModel) {
  const std::vector<FormatCase> cases = {
      {"workbook.xlsx", false, true},       {"workbook.xlsm", false, true},
      {"workbook.xlsb", false, false},      {"workbook.xls", false, false},
      {"workbook.ods", true, false},        {"workbook-bzip2.xlsx", false, true},
      {"workbook-xz.xlsx", false, true},    {"workbook-zstd.xlsx", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kFixtures + c.file;
    auto result = build_spreadsheet(path, path);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->file_path, path);
    // "Empty" holds no cells and is left out.
    ASSERT_EQ(result->sheets.size(), 3u);

    // "Scores": used cells B2:H7, with an empty row inside.
    const SheetData& s = result->sheets[0];
    EXPECT_EQ(s.sheet_name, "Scores");
    const CellValue day = c.ods ? T("2024-03-05") : N(45356);
    const CellValue stamp = c.ods ? T("2024-03-05 14:30:15") : N(45356.6043402778);
    // A date-time on day 0 is a time of day; the ISO text keeps its own form.
    const CellValue early = c.ods ? T("08:05:00") : T("8:05:00");
    const std::vector<CellRow> rows = {
        {T("Scores 2024"), E(), E(), E(), E(), E(), E()},
        {T("Team"), T("Runs"), T("Won"), T("Rate"), T("Day"), T("Start"), T("Length")},
        {T("Tigers"), N(12), T("TRUE"), N(0.625), day, T("14:30:15"), T("36:00:00")},
        {T("Ä Ö ü 日本"), N(-3.5), T("FALSE"), E(), stamp, early, T("0:45:30")},
        {E(), E(), E(), E(), E(), E(), E()},
        {T("Tigers!"), N(12345678901), E(), N(3.14159), E(), E(), T("x")},
    };
    ASSERT_EQ(s.raw_rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) expect_cells(s.raw_rows[r], rows[r], "raw row " + std::to_string(r));
    ASSERT_TRUE(s.title_row);
    EXPECT_EQ(s.title_row->row_index, 0u);
    ASSERT_TRUE(s.header_row);
    EXPECT_EQ(s.header_row->row_index, 1u);
    expect_cells(s.header_row->cells, rows[1], "header");
    EXPECT_EQ(s.total_data_rows, 4u);
    ASSERT_EQ(s.pages.size(), 1u);
    ASSERT_EQ(s.pages[0].rows.size(), 4u);
    EXPECT_EQ(s.pages[0].rows[0].row_index, 2u);
    EXPECT_EQ(s.pages[0].rows[3].row_index, 5u);
    expect_cells(s.pages[0].rows[3].cells, rows[5], "last data row");
    if (c.file_widths) {
      // The file's widths from column B on (the range starts there).
      expect_widths(s.col_widths, {17.86, 8.93, 8.93, 13.39, 8.93, 8.93, 8.93});
    } else {
      expect_widths(s.col_widths, {11, 16, 5, 6, c.ods ? 19.0 : 10.0, 8, 8});
    }

    // "One Row": a title and nothing else.
    const SheetData& one = result->sheets[1];
    EXPECT_EQ(one.sheet_name, "One Row");
    expect_cells(one.title_row->cells, {T("Only"), N(1), N(2)}, "one row");
    EXPECT_FALSE(one.header_row);
    EXPECT_TRUE(one.pages.empty());
    EXPECT_EQ(one.total_data_rows, 0u);
    expect_widths(one.col_widths, {4, 3, 3});

    // "Long": 47 data rows in pages of 20, 20 and 7.
    const SheetData& lg = result->sheets[2];
    EXPECT_EQ(lg.sheet_name, "Long");
    EXPECT_EQ(lg.total_data_rows, 47u);
    ASSERT_EQ(lg.pages.size(), 3u);
    EXPECT_EQ(lg.pages[0].rows.size(), 20u);
    EXPECT_EQ(lg.pages[1].rows.size(), 20u);
    EXPECT_EQ(lg.pages[2].rows.size(), 7u);
    EXPECT_EQ(lg.pages[2].page_index, 2u);
    EXPECT_EQ(lg.pages[0].rows.front().row_index, 2u);
    EXPECT_EQ(lg.pages[2].rows.back().row_index, 48u);
    std::size_t widest_name = 0, widest_note = 0;
    for (int i = 1; i <= 47; ++i) {
      expect_cells(lg.raw_rows[static_cast<std::size_t>(i) + 1], {N(i), T(long_name(i)), T(long_note(i))},
                   "long row " + std::to_string(i));
      widest_name = std::max(widest_name, chars(long_name(i)));
      widest_note = std::max(widest_note, chars(long_note(i)));
    }
    expect_widths(lg.col_widths, {6, double(widest_name), double(widest_note)});
  }
}

}  // namespace
}  // namespace zx

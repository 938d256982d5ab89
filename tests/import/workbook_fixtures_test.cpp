// The fixture workbook (tests/import/fixtures, made by make_fixtures.py from
// one source) read in every format and checked against one expected sheet
// model: the places where the formats differ by rule (ods keeps dates as
// ISO text; only xlsx and xlsm give file widths) are spelled out per format.
#include "import/sheet_model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace zx {
namespace {

using json = nlohmann::ordered_json;
const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";

CellValue T(std::string s) { return CellValue::make_text(std::move(s)); }
CellValue N(double x) { return CellValue::make_number(x); }
CellValue E() { return CellValue::empty(); }

// Counts the characters of a UTF-8 string by skipping continuation bytes, those of the form
// 10xxxxxx. "選手" has 6 bytes and counts as 2.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The rows of the generator's "Long" sheet.
std::string long_name(int i) {
  // The number appears twice, padded here and plain at the end: row 7 starts with "選手07" and ends
  // with "第7番".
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

const char* kind_name(CellValue::Kind k) {
  switch (k) {
    case CellValue::Kind::Text: return "Text";
    case CellValue::Kind::Number: return "Number";
    case CellValue::Kind::Empty: return "Empty";
  }
  return "";
}

// Compares one row of JSON cells with the expected cells. A failed size check leaves only this
// helper, before any cell is indexed, and the calling test goes on.
void expect_cells(const json& got, const CellRow& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(where + " cell " + std::to_string(i));
    EXPECT_EQ(got[i]["kind"], kind_name(want[i].kind));
    if (want[i].kind == CellValue::Kind::Text) {
      EXPECT_EQ(got[i]["value"], want[i].text);
    } else if (want[i].kind == CellValue::Kind::Number) {
      EXPECT_NEAR(got[i]["value"].get<double>(), want[i].number, 1e-9);
    } else {
      // An empty cell has no "value" key at all; a null value would not do.
      EXPECT_FALSE(got[i].contains("value"));
    }
  }
}

void expect_widths(const json& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i].get<double>(), want[i], 1e-9) << "column " << i;
}

// The sheet model as a JSON tree, built the way the answer was built
// before it was written as text: the text must not differ by a byte.
std::string tree_text(const std::string& path) {
  auto book = workbook::open_workbook(path);
  // An empty text for a workbook that does not open cannot equal the answer under test, so the
  // comparison fails there.
  if (!book) return "";
  // One entry per sheet name, looked up by k below. The sheets skipped in the loop keep their
  // entry, so k must stay the place among all names and not among the sheets written.
  const auto widths = read_xlsx_col_widths_ordered(path, (*book)->sheet_names().size());
  const auto cell = [](const CellValue& v) {
    json o = json::object();
    o["kind"] = kind_name(v.kind);
    if (v.kind == CellValue::Kind::Text) o["value"] = v.text;
    // JSON has no infinity or NaN, so such a number becomes null.
    if (v.kind == CellValue::Kind::Number) o["value"] = std::isfinite(v.number) ? json(v.number) : json(nullptr);
    return o;
  };
  const auto cells = [&](const CellRow& row) {
    json a = json::array();
    for (const auto& v : row) a.push_back(cell(v));
    return a;
  };
  const auto sheet_row = [&](std::size_t i, const CellRow& row) {
    json o = json::object();
    o["row_index"] = i;
    o["cells"] = cells(row);
    return o;
  };
  // json is the ordered type here, so keys are dumped in the order in which they are set. Moving
  // an assignment in this function changes the text and breaks the byte comparison.
  json result = json::object();
  result["file_path"] = path;
  result["sheets"] = json::array();
  for (std::size_t k = 0; k < (*book)->sheet_names().size(); ++k) {
    const std::string& name = (*book)->sheet_names()[k];
    auto range = (*book)->worksheet_range(name);
    if (!range) continue;
    const auto rows = range_to_cell_rows(*range);
    // Sheets without rows are left out, which is how "Empty" drops from the four sheets to three.
    // It also makes rows[0] valid below.
    if (rows.empty()) continue;
    json s = json::object();
    s["sheet_name"] = name;
    s["title_row"] = sheet_row(0, rows[0]);
    s["header_row"] = rows.size() >= 2 ? sheet_row(1, rows[1]) : json(nullptr);
    s["pages"] = json::array();
    for (std::size_t i = 2; i < rows.size(); ++i) {
      // Row 0 is the title and row 1 the header, so data row i falls on page (i - 2) /
      // kRowsPerPage. With 20 rows to a page, new pages start at i = 2, 22 and 42.
      if ((i - 2) % kRowsPerPage == 0) s["pages"].push_back({{"page_index", (i - 2) / kRowsPerPage}, {"rows", json::array()}});
      s["pages"].back()["rows"].push_back(sheet_row(i, rows[i]));
    }
    // The sizes are unsigned: without the test, a sheet of one row would wrap round to a huge
    // count.
    s["total_data_rows"] = rows.size() > 2 ? rows.size() - 2 : 0;
    // The + 1 turns the range's column numbers into those of the width map. An empty result means
    // that the file gives no widths for these columns.
    std::vector<double> w = col_widths_from_map(widths[k], range->first_col + 1, range->last_col + 1);
    if (w.empty()) {
      for (std::size_t c = 0; c < rows[0].size(); ++c) {
        // Without file widths, a column is as wide as its widest cell over all rows, title and
        // header included, and at least 3. This needs every row to have as many cells as the
        // first.
        std::size_t widest = 3;
        for (const auto& row : rows) widest = std::max(widest, cell_width(row[c]));
        w.push_back(static_cast<double>(widest));
      }
    } else if (w.size() < rows[0].size()) {
      // The file's widths cover only part of the columns: those are kept and the rest get the
      // default.
      w.resize(rows[0].size(), kDefaultColumnWidth);
    }
    s["col_widths"] = w;
    s["raw_rows"] = json::array();
    for (const auto& row : rows) s["raw_rows"].push_back(cells(row));
    result["sheets"].push_back(std::move(s));
  }
  // Bytes that are not valid UTF-8 are replaced instead of making the dump throw.
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(WorkbookFixtures, EveryFormatGivesTheSameSheetModel) {
  // The three xlsx files named after a compression method must give the same model as
  // workbook.xlsx, file widths included.
  const std::vector<FormatCase> cases = {
      {"workbook.xlsx", false, true},       {"workbook.xlsm", false, true},
      {"workbook.xlsb", false, false},      {"workbook.xls", false, false},
      {"workbook.ods", true, false},        {"workbook-bzip2.xlsx", false, true},
      {"workbook-xz.xlsx", false, true},    {"workbook-zstd.xlsx", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kFixtures + c.file;
    auto text = spreadsheet_json(path, path);
    ASSERT_TRUE(text) << text.error();
    // The whole text is checked against the tree first; the checks below then hold the parsed
    // model against values written out by hand, which do not depend on the helpers that tree_text
    // shares with the code under test.
    EXPECT_EQ(*text, tree_text(path));
    const json result = json::parse(*text);
    EXPECT_EQ(result["file_path"], path);
    // "Empty" holds no cells and is left out; nothing failed.
    ASSERT_EQ(result["sheets"].size(), 3u);
    EXPECT_FALSE(result.contains("skipped_sheets"));

    // "Scores": used cells B2:H7, with an empty row inside.
    const json& s = result["sheets"][0];
    EXPECT_EQ(s["sheet_name"], "Scores");
    const CellValue day = c.ods ? T("2024-03-05") : N(45356);
    // 14:30:15 is 52215 of the day's 86400 seconds, or 0.60434027..., added to day 45356. The
    // rounding in the last digit stays well within the 1e-9 that expect_cells allows.
    const CellValue stamp = c.ods ? T("2024-03-05 14:30:15") : N(45356.6043402778);
    // A date-time on day 0 is a time of day; the ISO text keeps its own form.
    const CellValue early = c.ods ? T("08:05:00") : T("8:05:00");
    // Truth values arrive as the texts TRUE and FALSE, and a length beyond a day keeps counting
    // hours, as in 36:00:00. The blank row inside the range stays, as seven empty cells.
    const std::vector<CellRow> rows = {
        {T("Scores 2024"), E(), E(), E(), E(), E(), E()},
        {T("Team"), T("Runs"), T("Won"), T("Rate"), T("Day"), T("Start"), T("Length")},
        {T("Tigers"), N(12), T("TRUE"), N(0.625), day, T("14:30:15"), T("36:00:00")},
        {T("Ä Ö ü 日本"), N(-3.5), T("FALSE"), E(), stamp, early, T("0:45:30")},
        {E(), E(), E(), E(), E(), E(), E()},
        {T("Tigers!"), N(12345678901), E(), N(3.14159), E(), E(), T("x")},
    };
    ASSERT_EQ(s["raw_rows"].size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) expect_cells(s["raw_rows"][r], rows[r], "raw row " + std::to_string(r));
    EXPECT_EQ(s["title_row"]["row_index"], 0);
    ASSERT_TRUE(s["header_row"].is_object());
    EXPECT_EQ(s["header_row"]["row_index"], 1);
    expect_cells(s["header_row"]["cells"], rows[1], "header");
    // Six rows less the title and the header; the blank row counts as data.
    EXPECT_EQ(s["total_data_rows"], 4);
    ASSERT_EQ(s["pages"].size(), 1u);
    ASSERT_EQ(s["pages"][0]["rows"].size(), 4u);
    EXPECT_EQ(s["pages"][0]["rows"][0]["row_index"], 2);
    EXPECT_EQ(s["pages"][0]["rows"][3]["row_index"], 5);
    expect_cells(s["pages"][0]["rows"][3]["cells"], rows[5], "last data row");
    if (c.file_widths) {
      // The file's widths from column B on (the range starts there).
      expect_widths(s["col_widths"], {17.86, 8.93, 8.93, 13.39, 8.93, 8.93, 8.93});
    } else {
      // Widths taken from the cells: 11 for "Scores 2024", 5 for FALSE and 8 for 14:30:15. The
      // fifth column depends on the format, since ods holds the 19 characters of "2024-03-05
      // 14:30:15" there.
      expect_widths(s["col_widths"], {11, 16, 5, 6, c.ods ? 19.0 : 10.0, 8, 8});
    }

    // "One Row": a title and nothing else.
    const json& one = result["sheets"][1];
    EXPECT_EQ(one["sheet_name"], "One Row");
    expect_cells(one["title_row"]["cells"], {T("Only"), N(1), N(2)}, "one row");
    EXPECT_TRUE(one["header_row"].is_null());
    EXPECT_EQ(one["pages"], json::array());
    EXPECT_EQ(one["total_data_rows"], 0);
    // These hold for xlsx and xlsm too, so the choice between file widths and cell widths is made
    // for each sheet. "Only" takes 4, and the numbers get the least width, 3.
    expect_widths(one["col_widths"], {4, 3, 3});

    // "Long": 47 data rows in pages of 20, 20 and 7.
    const json& lg = result["sheets"][2];
    EXPECT_EQ(lg["sheet_name"], "Long");
    EXPECT_EQ(lg["total_data_rows"], 47);
    ASSERT_EQ(lg["pages"].size(), 3u);
    EXPECT_EQ(lg["pages"][0]["rows"].size(), 20u);
    EXPECT_EQ(lg["pages"][1]["rows"].size(), 20u);
    EXPECT_EQ(lg["pages"][2]["rows"].size(), 7u);
    EXPECT_EQ(lg["pages"][2]["page_index"], 2);
    EXPECT_EQ(lg["pages"][0]["rows"][0]["row_index"], 2);
    // The third page starts at row 2 + 40 = 42, so its seventh row is row 48.
    EXPECT_EQ(lg["pages"][2]["rows"][6]["row_index"], 48);
    std::size_t widest_name = 0, widest_note = 0;
    for (int i = 1; i <= 47; ++i) {
      // Number i stands in raw row i + 1, after the title and the header.
      expect_cells(lg["raw_rows"][static_cast<std::size_t>(i) + 1], {N(i), T(long_name(i)), T(long_note(i))},
                   "long row " + std::to_string(i));
      // The expected width counts characters, not bytes, and a Japanese character counts as one.
      widest_name = std::max(widest_name, chars(long_name(i)));
      widest_note = std::max(widest_note, chars(long_note(i)));
    }
    expect_widths(lg["col_widths"], {6, double(widest_name), double(widest_note)});
  }
}

}  // namespace
}  // namespace zx

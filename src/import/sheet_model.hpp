// The sheet model the table overlay and the rosters render: for every
// non-empty sheet a title row, a header row, the data rows in pages of 20,
// the column widths and all rows as they stand; built from a workbook file
// (or a downloaded Google Sheet). Pure functions apart from reading the file.
#pragma once

#include "common/expected.hpp"
#include "import/col_widths.hpp"
#include "import/workbook.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kRowsPerPage = 20;

// One converted cell. JSON: {"kind":"Text","value":"..."},
// {"kind":"Number","value":1.5} (null when not finite), {"kind":"Empty"}.
struct CellValue {
  enum class Kind : std::uint8_t { Text, Number, Empty };
  Kind kind = Kind::Empty;
  std::string text;
  double number = 0;

  static CellValue make_text(std::string s) { return CellValue{Kind::Text, std::move(s), 0}; }
  static CellValue make_number(double x) { return CellValue{Kind::Number, {}, x}; }
  static CellValue empty() { return CellValue{}; }
  bool operator==(const CellValue&) const = default;
};

using CellRow = std::vector<CellValue>;

struct SheetRow {
  std::uint64_t row_index = 0;  // from 0 at the range's first row
  CellRow cells;
};

struct SheetPage {
  std::uint64_t page_index = 0;
  std::vector<SheetRow> rows;  // at most kRowsPerPage
};

struct SheetData {
  std::string sheet_name;
  std::optional<SheetRow> title_row;
  std::optional<SheetRow> header_row;
  std::vector<SheetPage> pages;
  std::uint64_t total_data_rows = 0;
  std::vector<double> col_widths;
  std::vector<CellRow> raw_rows;
};

struct SpreadsheetResult {
  std::string file_path;
  std::vector<SheetData> sheets;
};

// One reader cell as the pages see it (booleans as "TRUE"/"FALSE", times of
// day and durations as h:mm:ss, dates as their serial number or ISO text,
// errors as Empty).
CellValue data_to_cell_value(const workbook::Cell& cell);
// The range cut into rows of its width, each cell converted.
std::vector<CellRow> range_to_cell_rows(const workbook::CellRange& range);
// Rows from the third on, with their positions as row_index.
std::vector<SheetRow> build_data_rows(const std::vector<CellRow>& rows);
std::vector<SheetPage> paginate_rows(std::vector<SheetRow> rows);
// Widths from the text length of each column's cells (at least 3).
std::vector<double> estimate_col_widths(const std::vector<CellRow>& rows, std::size_t columns);

// The text forms of times: a day-count serial, an ISO 8601 date-time, an
// ISO 8601 duration.
std::string serial_time_text(double serial);
std::string iso_datetime_text(std::string_view iso);
std::string iso_duration_text(std::string_view iso);

// The sheets of an opened workbook, with the column widths read from its
// file (read_xlsx_col_widths_ordered: one entry per sheet by position).
SpreadsheetResult build_sheets(workbook::Workbook& book, const std::vector<SheetColumnWidths>& file_widths,
                               std::string file_path);
// The same, the widths read from the file at `widths_path`.
SpreadsheetResult build_sheets(workbook::Workbook& book, const std::filesystem::path& widths_path,
                               std::string file_path);
// Opens `path` and builds its sheets; fails with "Failed to open file: ..."
// when the workbook cannot be opened.
Expected<SpreadsheetResult> build_spreadsheet(const std::filesystem::path& path, std::string file_path);

json to_json(const CellValue& v);
json to_json(const SheetRow& r);
json to_json(const SheetData& s);
json to_json(const SpreadsheetResult& r);

}  // namespace zx

// The sheet model the table overlay and the rosters render: for every
// non-empty sheet a title row, a header row, the data rows in pages of 20,
// the column widths and all rows as they stand; built from a workbook file
// (or a downloaded Google Sheet). The model is written as JSON text while
// it is built: each cell goes from the reader's range straight into the
// answer, which is the only copy of the model there is.
#pragma once

#include "common/expected.hpp"
#include "import/col_widths.hpp"
#include "import/workbook.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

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

// One reader cell as the pages see it (booleans as "TRUE"/"FALSE", times of
// day and durations as h:mm:ss, dates as their serial number or ISO text,
// errors as Empty, text made valid UTF-8).
CellValue data_to_cell_value(const workbook::Cell& cell);
// The range cut into rows of its width, each cell converted.
std::vector<CellRow> range_to_cell_rows(const workbook::CellRange& range);
// The width estimate of a column holding `v`: the characters of its text
// or of the number as written ("%.0f" for whole numbers below 1e10, else
// "%.4f"); 1 for Empty.
std::size_t cell_width(const CellValue& v);
// The JSON text of one cell.
std::string cell_json(const CellValue& v);

// The text forms of times: a day-count serial, an ISO 8601 date-time, an
// ISO 8601 duration.
std::string serial_time_text(double serial);
std::string iso_datetime_text(std::string_view iso);
std::string iso_duration_text(std::string_view iso);

// The JSON text of the import's result, keys in this order:
//   {"file_path": text, "sheets": [sheet, ...]}
// and, after "sheets", "skipped_sheets": [{"sheet_name", "reason"}, ...]
// only when the reader failed on a sheet (which is then left out). A sheet:
//   {"sheet_name", "title_row": {"row_index": 0, "cells": [cell, ...]},
//    "header_row": {"row_index": 1, "cells"} or null,
//    "pages": [{"page_index", "rows": [{"row_index", "cells"}, ...]}, ...],
//    "total_data_rows", "col_widths": [number or null, ...],
//    "raw_rows": [[cell, ...], ...]}
// Sheets without cells are left out. `file_widths` holds the widths read
// from the file, one entry per sheet by position. Every range read is
// charged to `budget`; a limit passed fails the whole result with its text.
Expected<std::string> sheets_json(workbook::Workbook& book, const std::vector<SheetColumnWidths>& file_widths,
                                  std::string_view file_path, workbook::ImportBudget& budget);

// Reads the workbook at `path` within `limits` and writes its sheets
// (sheets_json, the widths read from the file); "file_path" is `file_path`.
// A workbook that cannot be opened fails with `open_error` and the reader's
// text; a limit passed fails with the limit's text alone. The memory the
// import took is handed back to the system before this returns.
Expected<std::string> spreadsheet_json(const std::filesystem::path& path, std::string_view file_path,
                                       std::string_view open_error = "Failed to open file: ",
                                       const workbook::ImportLimits& limits = {});

// Hands the free memory of every heap arena back to the system: an import
// leaves many small blocks behind that the allocator would otherwise keep.
void release_free_memory();

}  // namespace zx

// The workbook reader: opens an xlsx, xlsm, xlsb, xls or ods file, lists its
// sheets and reads one sheet's cells as a dense rectangle of typed cells.
// Our own readers over libarchive (zip), pugixml (XML parts) and libgsf (the
// OLE2 container of xls); the binary records of xls (BIFF8) and xlsb (BIFF12)
// are parsed here. Thread: a Workbook is used by one thread at a time.
#pragma once

#include "common/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zx::workbook {

enum class CellKind : std::uint8_t {
  Empty,
  Int,          // `integer`
  Float,        // `number`
  Text,         // `text`
  Bool,         // `flag`
  DateTime,     // `number` is a day-count serial; `flag` marks a duration format
  DateTimeIso,  // `text`, ISO 8601 date-time (ods dates)
  DurationIso,  // `text`, ISO 8601 duration (ods times)
  Error,        // a formula error (#DIV/0! and the like)
};

struct Cell {
  CellKind kind = CellKind::Empty;
  bool flag = false;
  bool date1904 = false;  // DateTime: the workbook counts days from 1904
  double number = 0;
  std::int64_t integer = 0;
  std::string text;

  static Cell make_int(std::int64_t v) { Cell c; c.kind = CellKind::Int; c.integer = v; return c; }
  static Cell make_float(double v) { Cell c; c.kind = CellKind::Float; c.number = v; return c; }
  static Cell make_text(std::string s) { Cell c; c.kind = CellKind::Text; c.text = std::move(s); return c; }
  static Cell make_bool(bool b) { Cell c; c.kind = CellKind::Bool; c.flag = b; return c; }
  static Cell make_error() { Cell c; c.kind = CellKind::Error; return c; }
  static Cell make_date(double serial, bool duration, bool date1904) {
    Cell c;
    c.kind = CellKind::DateTime;
    c.number = serial;
    c.flag = duration;
    c.date1904 = date1904;
    return c;
  }
  static Cell make_iso(CellKind kind, std::string s) { Cell c; c.kind = kind; c.text = std::move(s); return c; }
};

// The rectangle around a sheet's stored cells, 0-based and inclusive, with
// its cells in row-major order (cells the file does not store are Empty).
// A sheet without stored cells has no cells and all bounds 0.
struct CellRange {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::vector<Cell> cells;

  bool empty() const { return cells.empty(); }
  std::uint32_t width() const { return empty() ? 0 : last_col - first_col + 1; }
  std::uint32_t height() const { return empty() ? 0 : last_row - first_row + 1; }
};

// The largest rectangle a sheet may span: a sheet beyond it (a sparse sheet
// with cells far apart, or a damaged file) fails to read instead of filling
// memory with empty cells.
inline constexpr std::uint64_t kMaxRangeCells = 1'000'000;

class Workbook {
 public:
  virtual ~Workbook() = default;
  // Sheet names in workbook order.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The cell range of the sheet called `name`.
  virtual Expected<CellRange> worksheet_range(const std::string& name) = 0;
};

enum class Format { Xlsx, Xlsb, Xls, Ods };

// Picks the format by the extension as written (xlsx, xlsm, xlam; xlsb; xls,
// xla; ods) and tries every format for any other extension; a file that no
// format reads fails with "Cannot detect file format".
Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path);
Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes, Format format);

// Collects a sheet's stored cells in any order and makes the dense range;
// a later cell at the same place replaces an earlier one.
class RangeBuilder {
 public:
  void add(std::uint32_t row, std::uint32_t col, Cell cell);
  std::size_t size() const { return cells_.size(); }
  // Fails when the rectangle is larger than kMaxRangeCells.
  Expected<CellRange> build();

 private:
  struct Placed {
    std::uint32_t row, col;
    Cell cell;
  };
  std::vector<Placed> cells_;
};

}  // namespace zx::workbook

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
#include <optional>
#include <string>
#include <string_view>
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

// A cell without its own copy of the text: what a range hands out. The
// text lies in the range (or the Cell) it was taken from.
struct CellRef {
  CellKind kind = CellKind::Empty;
  bool flag = false;
  bool date1904 = false;
  double number = 0;
  std::int64_t integer = 0;
  std::string_view text;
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

  CellRef ref() const { return CellRef{kind, flag, date1904, number, integer, text}; }
};

// How a range holds one cell: 16 bytes, the text in the range's block of
// text. A sheet of a million cells costs 16 MB and its text, not a string
// object per cell.
// Trivial, so that blocks of them are not written before use; a value-
// initialised one ({}) is an Empty cell.
struct StoredCell {
  CellKind kind;
  bool flag;
  bool date1904;
  std::uint32_t text_size;
  union {
    double number;
    std::int64_t integer;
    std::uint64_t text_at;  // offset in the text block
  };
};

// The rectangle around a sheet's stored cells, 0-based and inclusive, with
// its cells in row-major order (cells the file does not store are Empty).
// A sheet without stored cells has no cells and all bounds 0.
class CellRange {
 public:
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;

  bool empty() const { return cells_.empty(); }
  std::size_t size() const { return cells_.size(); }
  std::uint32_t width() const { return empty() ? 0 : last_col - first_col + 1; }
  std::uint32_t height() const { return empty() ? 0 : last_row - first_row + 1; }

  // The cell at row-major position `i`, its text inside this range.
  CellRef ref(std::size_t i) const;
  // The same as a Cell of its own.
  Cell cell(std::size_t i) const;
  // Appends the next cell in row-major order (for ranges made by hand).
  void push_back(const Cell& c);

 private:
  friend class RangeBuilder;
  std::vector<StoredCell> cells_;
  std::string text_;
};

// What one import may take. Sized for the tables a show loads (thousands of
// cells, not millions) with room to spare; a workbook past any of them is
// refused as a whole with a text naming the limit, never read in part.
struct ImportLimits {
  std::uint64_t file_bytes = std::uint64_t{100} << 20;      // the workbook file itself
  std::uint64_t inflated_bytes = std::uint64_t{100} << 20;  // all parts taken out of it, together
  std::uint64_t sheets = 1'000;                             // sheets listed in the workbook
  std::uint64_t cells = 1'000'000;                          // the cell rectangles of all its sheets
  std::uint64_t text_bytes = std::uint64_t{100} << 20;      // the text of all its cells
  std::uint32_t xml_depth = 100;                            // elements nested in one XML part
  std::uint64_t xml_tree_bytes = std::uint64_t{256} << 20;  // the parse tree of one XML part
  std::uint64_t answer_bytes = std::uint64_t{256} << 20;    // the sheet model's JSON text
};

// What one import has taken so far, shared by the readers of one workbook
// (archive, XML parts, sheets). The first limit passed is kept: once
// exceeded() holds a text, every later charge fails too. Thread: one
// import runs on one thread.
class ImportBudget {
 public:
  explicit ImportBudget(ImportLimits limits = {}) : limits_(limits) {}

  const ImportLimits& limits() const { return limits_; }
  // The text of the first limit passed, or nullptr.
  const std::string* exceeded() const { return exceeded_ ? &*exceeded_ : nullptr; }

  // Each false when the charge passes its limit (the text is then kept).
  bool take_inflated(std::uint64_t bytes);
  bool take_text(std::uint64_t bytes);
  bool take_cells(std::uint64_t cells);
  // Checks without taking: whether `cells` more would still fit.
  bool cells_fit(std::uint64_t cells);
  std::uint64_t inflated_left() const { return limits_.inflated_bytes - inflated_; }

  // Records a limit passed by a check made elsewhere (file size, XML,
  // answer size); returns the kept text.
  const std::string& fail(std::string text);

  // The texts of the limits, named with their figures.
  std::string file_text() const;
  std::string inflated_text() const;
  std::string sheets_text() const;
  std::string cells_text() const;
  std::string text_text() const;
  std::string depth_text() const;
  std::string tree_text() const;
  std::string answer_text() const;

 private:
  ImportLimits limits_;
  std::uint64_t inflated_ = 0, text_ = 0, cells_ = 0;
  std::optional<std::string> exceeded_;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  // Sheet names in workbook order.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The cell range of the sheet called `name`.
  virtual Expected<CellRange> worksheet_range(const std::string& name) = 0;
};

enum class Format { Xlsx, Xlsb, Xls, Ods };

// The format an extension names as written (xlsx, xlsm, xlam; xlsb; xls,
// xla; ods), or nullopt.
std::optional<Format> format_of(const std::filesystem::path& path);

// The whole workbook file, refused (with the budget's file limit) before
// reading when larger than the limit.
Expected<std::shared_ptr<const std::string>> read_workbook_file(const std::filesystem::path& path,
                                                                ImportBudget& budget);

// Picks the format by the extension of `path` and tries every format for
// any other extension; a file that no format reads fails with "Cannot
// detect file format". A limit passed fails with its text (also kept in
// the budget). The workbook keeps the budget and charges its reading to it.
Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path,
                                                  std::shared_ptr<ImportBudget> budget = nullptr);
// The same for the bytes of a file called `path`.
Expected<std::unique_ptr<Workbook>> open_workbook(std::shared_ptr<const std::string> bytes,
                                                  const std::filesystem::path& path,
                                                  std::shared_ptr<ImportBudget> budget);
Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes, Format format,
                                                        std::shared_ptr<ImportBudget> budget = nullptr);

// Collects a sheet's stored cells in any order and makes the dense range;
// a later cell at the same place replaces an earlier one. Cells are
// checked against the budget's cells and text as they come, and kept in
// blocks that never move.
class RangeBuilder {
 public:
  explicit RangeBuilder(ImportBudget& budget) : budget_(budget) {}
  // False (the budget then names the limit) when the cell does not fit.
  // The text is copied.
  bool add(std::uint32_t row, std::uint32_t col, const CellRef& cell);
  bool add(std::uint32_t row, std::uint32_t col, const Cell& cell) { return add(row, col, cell.ref()); }
  std::size_t size() const { return count_; }
  // Fails when the rectangle does not fit in what is left of the budget's
  // cells (a sparse sheet with cells far apart, or a damaged file); the
  // caller charges the rectangle once the sheet is used.
  Expected<CellRange> build();

 private:
  struct Placed {
    std::uint32_t row, col;
    StoredCell cell;
  };
  // Blocks grow from 256 cells to 65,536: a small sheet takes little.
  struct Block {
    std::unique_ptr<Placed[]> cells;
    std::size_t capacity = 0, used = 0;
  };
  ImportBudget& budget_;
  std::vector<Block> blocks_;
  std::size_t count_ = 0;
  std::string text_;
};

}  // namespace zx::workbook

// Column widths of xlsx and xlsm workbooks, read from the `col` entries of
// each worksheet part (the workbook reader gives values, not widths). Widths
// are in the workbook's unit (characters of the default font). Never fails:
// what cannot be read gives no entries, and the sheet building estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zx {

namespace workbook {
class ImportBudget;
}

inline constexpr double kDefaultColumnWidth = 8.43;
// The last column a workbook has (XFD).
inline constexpr std::uint32_t kLastColumn = 16384;

// One `col` entry: columns min to max (1-based, inclusive) have `width`.
struct ColumnSpan {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  double width = 0;
  bool operator==(const ColumnSpan&) const = default;
};

// One sheet's readable `col` entries in file order (a later entry wins
// where they overlap); empty when the file gives none.
using SheetColumnWidths = std::vector<ColumnSpan>;

// One entry per sheet by position in workbook order, always `sheet_count`
// long. Sheets are matched to the workbook part's `sheet` elements by
// position: an element without a relationship id keeps its place (with no
// widths), and names are read as XML, so no sheet shifts another's widths.
// Files that are not xlsx or xlsm give only empty entries.
std::vector<SheetColumnWidths> read_xlsx_col_widths_ordered(const std::filesystem::path& path,
                                                            std::size_t sheet_count);
// The same for a workbook held in memory.
std::vector<SheetColumnWidths> read_xlsx_col_widths_bytes(std::string bytes, std::size_t sheet_count);
// The same for the bytes an import has read, charging what it takes out to
// the import's budget.
std::vector<SheetColumnWidths> read_xlsx_col_widths_shared(std::shared_ptr<const std::string> bytes,
                                                           std::size_t sheet_count,
                                                           std::shared_ptr<workbook::ImportBudget> budget);

// The widths of the columns from `first_col` on (1-based: the first column of
// the sheet's cell range), for a sheet whose range ends at `last_col`:
// columns the entries do not mention, below the highest one mentioned, get
// kDefaultColumnWidth. An entry that runs to the last column of the workbook
// (a width for "all remaining columns") counts only up to `last_col`, or up
// to the highest column another entry names; other entries count whole, even
// beyond `last_col`. Empty when no entry reaches
// `first_col`.
std::vector<double> col_widths_from_map(const SheetColumnWidths& spans, std::uint32_t first_col,
                                        std::uint32_t last_col);

}  // namespace zx

// Shared by the workbook fuzz targets: a stored (uncompressed) zip built
// from parts, the input cut into parts, and a full read of every sheet into
// the sheet model with its invariants checked.
#pragma once

#include "import/col_widths.hpp"
#include "import/sheet_model.hpp"
#include "import/workbook.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::fuzz {

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0x21);
    put32(out, crc); put32(out, static_cast<std::uint32_t>(data.size())); put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(name.size())); put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014B50);
    put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0x21);
    put32(central, crc); put32(central, static_cast<std::uint32_t>(data.size())); put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint32_t>(name.size())); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, 0); put32(central, offset);
    central += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, 0); put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size())); put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size())); put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The input cut at each "\n@@\n"; missing parts are empty.
inline std::vector<std::string> sections(std::string_view in, std::size_t count) {
  std::vector<std::string> out;
  constexpr std::string_view kCut = "\n@@\n";
  while (out.size() + 1 < count) {
    const auto at = in.find(kCut);
    if (at == std::string_view::npos) break;
    out.emplace_back(in.substr(0, at));
    in.remove_prefix(at + kCut.size());
  }
  out.emplace_back(in);
  out.resize(count);
  return out;
}

// Builds the whole sheet model and checks what every model must hold.
inline void build_and_check(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths) {
  const SpreadsheetResult r = build_sheets(book, widths, "fuzz");
  for (const auto& s : r.sheets) {
    if (s.raw_rows.empty() || !s.title_row) std::abort();
    const std::size_t width = s.raw_rows.front().size();
    for (const auto& row : s.raw_rows)
      if (row.size() != width) std::abort();
    if (s.total_data_rows != (s.raw_rows.size() > 2 ? s.raw_rows.size() - 2 : 0)) std::abort();
    if (s.col_widths.size() < width) std::abort();
  }
  (void)to_json(r).dump();  // throws (and so fails) on text that is not UTF-8
}

// The model of large ranges (up to the reader's limit of millions of cells)
// is left out: it says nothing new and would slow the fuzzing to a crawl.
inline void read_everything(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths) {
  std::size_t largest = 0;
  for (const auto& name : book.sheet_names()) {
    auto range = book.worksheet_range(name);
    if (!range) continue;
    if (range->cells.size() != std::size_t{range->width()} * range->height()) std::abort();
    if (range->cells.size() > workbook::kMaxRangeCells) std::abort();
    largest = std::max(largest, range->cells.size());
  }
  if (largest <= 100'000) build_and_check(book, widths);
}

}  // namespace zx::fuzz

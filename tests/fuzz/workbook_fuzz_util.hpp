// Shared by the workbook fuzz targets: a stored (uncompressed) zip built
// from parts, the input cut into parts, and a full read of every sheet into
// the sheet model's JSON text with its invariants checked.
#pragma once

#include "import/col_widths.hpp"
#include "import/sheet_model.hpp"
#include "import/workbook.hpp"

#include <nlohmann/json.hpp>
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

// One entry of a zip as written: its bytes as stored (compressed by
// `method`: 0 stored, 8 deflate), and the CRC and inflated size the headers
// claim.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
};

inline std::string zip_of(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto csize = static_cast<std::uint32_t>(e.data.size());
    const auto name_size = static_cast<std::uint32_t>(e.name.size());
    put32(out, 0x04034B50);
    put16(out, 20); put16(out, 0); put16(out, e.method); put16(out, 0); put16(out, 0x21);
    put32(out, e.crc); put32(out, csize); put32(out, e.size);
    put16(out, name_size); put16(out, 0);
    out += e.name;
    out += e.data;
    put32(central, 0x02014B50);
    put16(central, 20); put16(central, 20); put16(central, 0); put16(central, e.method); put16(central, 0); put16(central, 0x21);
    put32(central, e.crc); put32(central, csize); put32(central, e.size);
    put16(central, name_size); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, 0); put32(central, offset);
    central += e.name;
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

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipEntry> zip;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    zip.push_back({name, data, 0, crc, static_cast<std::uint32_t>(data.size())});
  }
  return zip_of(zip);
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

// Writes the whole sheet model and checks what every model must hold.
inline void build_and_check(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths) {
  workbook::ImportBudget budget;
  const auto text = sheets_json(book, widths, "fuzz", budget);
  if (!text) return;  // past a limit
  // Throws (and so fails) on text that is not JSON or not UTF-8.
  const auto r = nlohmann::json::parse(*text);
  for (const auto& s : r.at("sheets")) {
    const auto& raw = s.at("raw_rows");
    if (raw.empty() || s.at("title_row").is_null() || s.at("title_row").at("cells") != raw.at(0)) std::abort();
    const std::size_t width = raw.at(0).size();
    for (const auto& row : raw)
      if (row.size() != width) std::abort();
    const std::size_t data_rows = raw.size() > 2 ? raw.size() - 2 : 0;
    if (s.at("total_data_rows").get<std::size_t>() != data_rows) std::abort();
    std::size_t paged = 0;
    for (const auto& p : s.at("pages"))
      for (const auto& row : p.at("rows"))
        if (row.at("cells") != raw.at(row.at("row_index").get<std::size_t>()) || ++paged > data_rows) std::abort();
    if (paged != data_rows || s.at("col_widths").size() < width) std::abort();
  }
}

// The model of large ranges (up to the reader's limit of a million cells)
// is left out: it says nothing new and would slow the fuzzing to a crawl.
inline void read_everything(workbook::Workbook& book, const std::vector<SheetColumnWidths>& widths) {
  std::size_t largest = 0;
  for (const auto& name : book.sheet_names()) {
    auto range = book.worksheet_range(name);
    if (!range) continue;
    if (range->size() != std::size_t{range->width()} * range->height()) std::abort();
    if (range->size() > workbook::ImportLimits{}.cells) std::abort();
    largest = std::max(largest, range->size());
  }
  if (largest <= 100'000) build_and_check(book, widths);
}

}  // namespace zx::fuzz

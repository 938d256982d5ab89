/*
 * Reads the column widths a workbook stores for its sheets and spreads them into a plain list with
 * one width per column. The three readers differ only in how they open the archive; widths_of then
 * goes from the workbook part through its relationships to each sheet part, and sheet_widths
 * collects the spans there. col_widths_from_map is a separate, later step that turns one sheet's
 * spans into the list. Unreadable input leads to empty results, not to an error.
 */
#include "import/col_widths.hpp"

#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <map>
#include <string>
#include <unordered_map>

namespace zx {

namespace {

using workbook::ZipArchive;
namespace detail = workbook::detail;

bool named(const pugi::xml_node& n, std::string_view local) { return detail::local_name(n.name()) == local; }

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && named(c, local)) return c;
  return {};
}

// Decimal digits with one optional leading "+".
bool read_uint(std::string_view s, std::uint32_t& out) {
  // std::from_chars takes no leading "+", so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "12" passes, "12px" stops at "p" and fails, and a number too
  // large for 32 bits fails through ec.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool read_double(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string sheet_rel_id(const pugi::xml_node& sheet) {
  for (const char* n : {"r:id", "r:Id"})
    if (auto a = sheet.attribute(n)) return a.value();
  // Other prefixes are accepted too, but a colon is required, so a plain "id" attribute is not
  // taken for the relationship id.
  for (pugi::xml_attribute a = sheet.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.find(':') != std::string_view::npos && detail::local_name(name) == "id") return a.value();
  }
  return {};
}

SheetColumnWidths sheet_widths(const ZipArchive& zip, const std::string& part) {
  SheetColumnWidths out;
  // `cols` comes before `sheetData`: the cells need not be decompressed.
  auto head = zip.read_until(part, "sheetData");
  if (!head) return out;
  pugi::xml_document doc;
  // A cut document parses up to the cut; what came before is kept. A part
  // past a limit gives nothing (the budget keeps the limit for the import).
  if (!detail::load_xml(doc, head->data(), head->size(), pugi::parse_default, zip.budget()).ok() &&
      zip.budget().exceeded())
    return out;
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node cols = root.first_child(); cols; cols = cols.next_sibling()) {
    if (cols.type() != pugi::node_element || !named(cols, "cols")) continue;
    for (pugi::xml_node c = cols.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !named(c, "col")) continue;
      ColumnSpan span;
      // A missing attribute reads as empty text, which both readers refuse, so an entry without a
      // width is skipped and the others are kept.
      if (!read_uint(c.attribute("min").value(), span.min) || !read_uint(c.attribute("max").value(), span.max) ||
          !read_double(c.attribute("width").value(), span.width))
        continue;
      if (span.min > span.max) continue;
      // Document order must be kept: where spans overlap, col_widths_from_map lets the later one
      // win.
      out.push_back(span);
    }
  }
  return out;
}

}  // namespace

namespace {

// The result has sheet_count entries whatever fails; a sheet whose widths cannot be found keeps an
// empty one.
std::vector<SheetColumnWidths> widths_of(const Expected<ZipArchive>& zip, std::size_t sheet_count) {
  std::vector<SheetColumnWidths> out(sheet_count);
  if (!zip) return out;
  const std::string wb_part = detail::main_part(*zip, "xl/workbook.xml");
  if (wb_part.ends_with(".bin")) return out;
  auto wb_xml = zip->read(wb_part);
  if (!wb_xml) return out;
  auto rels_xml = zip->read(detail::rels_part_for(wb_part));
  if (!rels_xml) return out;

  std::unordered_map<std::string, std::string> targets;  // a later id replaces an earlier one
  for (const auto& r : detail::parse_relationships(std::move(*rels_xml), zip->budget()))
    if (!r.external) targets[r.id] = r.target;

  pugi::xml_document doc;
  // Unlike a sheet part, which may be cut, the workbook part has to parse without error.
  if (!detail::load_xml(doc, wb_xml->data(), wb_xml->size(), pugi::parse_default, zip->budget()).ok()) return out;
  const pugi::xml_node sheets = child_named(doc.document_element(), "sheets");
  std::size_t k = 0;
  for (pugi::xml_node s = sheets.first_child(); s && k < sheet_count; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || !named(s, "sheet")) continue;
    // The position advances before the lookups that can fail, so results stay aligned with the
    // sheet order: if the second of three sheets has no matching relationship, out[1] stays empty
    // and the third still lands in out[2].
    const std::size_t at = k++;
    auto it = targets.find(sheet_rel_id(s));
    if (it == targets.end()) continue;
    const auto part = detail::find_part(*zip, wb_part, it->second);
    if (part) out[at] = sheet_widths(*zip, *part);
  }
  return out;
}

}  // namespace

std::vector<SheetColumnWidths> read_xlsx_col_widths_ordered(const std::filesystem::path& path,
                                                            std::size_t sheet_count) {
  return widths_of(ZipArchive::open_file(path), sheet_count);
}

std::vector<SheetColumnWidths> read_xlsx_col_widths_bytes(std::string bytes, std::size_t sheet_count) {
  return widths_of(ZipArchive::open_memory(std::move(bytes)), sheet_count);
}

std::vector<SheetColumnWidths> read_xlsx_col_widths_shared(std::shared_ptr<const std::string> bytes,
                                                           std::size_t sheet_count,
                                                           std::shared_ptr<workbook::ImportBudget> budget) {
  return widths_of(ZipArchive::open_shared(std::move(bytes), std::move(budget)), sheet_count);
}

std::vector<double> col_widths_from_map(const SheetColumnWidths& spans, std::uint32_t first_col,
                                        std::uint32_t last_col) {
  // "Every column from here to the end" counts up to the sheet's last
  // column, or to the last column another entry names when that is further.
  std::uint32_t limit = last_col;
  // With last_col 5 and spans 4 to kLastColumn and 7 to 8, limit becomes 8, so the open span fills
  // columns 4 to 8 and not the whole sheet.
  for (const auto& s : spans)
    if (s.max < kLastColumn) limit = std::max(limit, s.max);
  std::map<std::uint32_t, double> columns;
  for (const auto& s : spans) {
    const std::uint32_t hi = s.max >= kLastColumn ? limit : s.max;
    // Columns count from 1, so a min of 0 is raised; a later span overwrites the columns it shares
    // with an earlier one.
    for (std::uint32_t c = std::max<std::uint32_t>(s.min, 1); c <= hi && c <= kLastColumn; ++c) columns[c] = s.width;
  }
  if (columns.empty()) return {};
  const std::uint32_t highest = columns.rbegin()->first;
  if (first_col < 1) first_col = 1;
  // Every stored width lies left of the requested start, and the size computed below would wrap
  // around.
  if (highest < first_col) return {};
  std::vector<double> out;
  out.reserve(highest - first_col + 1);
  // The list ends at the highest column with a width, not at last_col. With first_col 1 and widths
  // for columns 2 and 4 only, it holds four values: default, column 2, default, column 4.
  for (std::uint32_t c = first_col; c <= highest; ++c) {
    auto it = columns.find(c);
    out.push_back(it == columns.end() ? kDefaultColumnWidth : it->second);
  }
  return out;
}

}  // namespace zx

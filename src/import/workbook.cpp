#include "import/workbook.hpp"

#include "common/files.hpp"
#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace zx::workbook {

// ---------------------------------------------------------------- opening

Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes, Format format) {
  switch (format) {
    case Format::Xlsx: return detail::open_xlsx(std::move(bytes));
    case Format::Xlsb: return detail::open_xlsb(std::move(bytes));
    case Format::Xls: return detail::open_xls(std::move(bytes));
    case Format::Ods: return detail::open_ods(std::move(bytes));
  }
  return Unexpected{"Cannot detect file format"};
}

Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::optional<Format> format;
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") format = Format::Xlsx;
  else if (ext == "xlsb") format = Format::Xlsb;
  else if (ext == "xls" || ext == "xla") format = Format::Xls;
  else if (ext == "ods") format = Format::Ods;

  auto bytes = read_file(path);
  if (!bytes) return Unexpected{bytes.error()};
  if (format) return open_workbook_bytes(std::move(*bytes), *format);
  for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    auto wb = open_workbook_bytes(*bytes, f);
    if (wb) return wb;
  }
  return Unexpected{"Cannot detect file format"};
}

// ---------------------------------------------------------------- ranges

void RangeBuilder::add(std::uint32_t row, std::uint32_t col, Cell cell) {
  cells_.push_back(Placed{row, col, std::move(cell)});
}

Expected<CellRange> RangeBuilder::build() {
  CellRange r;
  if (cells_.empty()) return r;
  r.first_row = r.last_row = cells_.front().row;
  r.first_col = r.last_col = cells_.front().col;
  for (const auto& p : cells_) {
    r.first_row = std::min(r.first_row, p.row);
    r.last_row = std::max(r.last_row, p.row);
    r.first_col = std::min(r.first_col, p.col);
    r.last_col = std::max(r.last_col, p.col);
  }
  const std::uint64_t width = std::uint64_t{r.last_col} - r.first_col + 1;
  const std::uint64_t height = std::uint64_t{r.last_row} - r.first_row + 1;
  if (width * height > kMaxRangeCells) {
    return Unexpected{"sheet too large: " + std::to_string(height) + " rows by " + std::to_string(width) +
                      " columns"};
  }
  r.cells.resize(static_cast<std::size_t>(width * height));
  for (auto& p : cells_) {
    r.cells[static_cast<std::size_t>((p.row - r.first_row) * width + (p.col - r.first_col))] = std::move(p.cell);
  }
  cells_.clear();
  return r;
}

namespace detail {

// ---------------------------------------------------------------- number formats

NumberKind builtin_format_kind(std::uint32_t id) {
  if (id == 46) return NumberKind::Duration;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return NumberKind::Date;
  return NumberKind::Plain;
}

NumberKind format_code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // the first section decides
    if (c == '"') {
      const auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal or padding
    } else if (c == '[') {
      const auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, end - i - 1);
      // [h], [mm], [ss]: elapsed time; anything else in brackets is a colour,
      // a condition or a locale.
      if (!inside.empty()) {
        const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(inside[0])));
        if ((first == 'h' || first == 'm' || first == 's') &&
            std::all_of(inside.begin(), inside.end(), [first](char x) {
              return std::tolower(static_cast<unsigned char>(x)) == first;
            }))
          return NumberKind::Duration;
      }
      i = end;
    } else {
      switch (std::tolower(static_cast<unsigned char>(c))) {
        case 'd': case 'm': case 'y': case 'h': case 's': date = true; break;
        default: break;
      }
    }
  }
  return date ? NumberKind::Date : NumberKind::Plain;
}

// ---------------------------------------------------------------- text

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16le_to_utf8(const std::uint8_t* p, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = le16(p + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t lo = le16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, u);
  }
  return out;
}

std::string latin1_to_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The code unit of an _xHHHH_ escape at `at`, or -1.
int escape_at(const std::string& s, std::size_t at) {
  if (at + 7 > s.size() || s[at] != '_' || s[at + 1] != 'x' || s[at + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}
}  // namespace

void decode_ooxml_escapes(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int u = escape_at(s, i);
    if (u < 0) {
      out.push_back(s[i++]);
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(u);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int lo = escape_at(s, i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        i += 7;
      }
    }
    append_utf8(out, cp);
  }
  s.swap(out);
}

// ---------------------------------------------------------------- packages

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::vector<Relationship> parse_relationships(std::string_view xml) {
  std::vector<Relationship> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return out;
  for (pugi::xml_node root = doc.first_child(); root; root = root.next_sibling()) {
    if (root.type() != pugi::node_element) continue;
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
      if (local_name(r.name()) != "Relationship") continue;
      Relationship rel;
      rel.id = r.attribute("Id").value();
      rel.type = r.attribute("Type").value();
      rel.target = r.attribute("Target").value();
      rel.external = std::string_view(r.attribute("TargetMode").value()) == "External";
      out.push_back(std::move(rel));
    }
    break;
  }
  return out;
}

std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string path;
  if (!target.empty() && target.front() == '/') {
    path = std::string(target.substr(1));
  } else {
    const auto slash = source_part.rfind('/');
    path = std::string(slash == std::string_view::npos ? std::string_view{} : source_part.substr(0, slash + 1));
    path += target;
  }
  // Percent escapes, then "." and ".." segments.
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string seg = decoded.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::optional<std::string> find_part(const ZipArchive& zip, std::string_view source_part,
                                     std::string_view target) {
  if (auto p = zip.find(resolve_target(source_part, target))) return p;
  if (target.starts_with("xl/")) return zip.find(target);
  return std::nullopt;
}

std::string rels_part_for(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

std::string main_part(const ZipArchive& zip, std::string_view fallback) {
  if (auto rels = zip.read("_rels/.rels")) {
    for (const auto& r : parse_relationships(*rels)) {
      if (!r.external && r.type.ends_with("/officeDocument")) {
        std::string part = resolve_target("", r.target);
        if (zip.contains(part)) return part;
      }
    }
  }
  return std::string(fallback);
}

bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (c > 16384) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint32_t r = 0;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    r = r * 10 + static_cast<std::uint32_t>(ref[i] - '0');
    if (r > 1048576) return false;
  }
  if (r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  if (rk & 1) v /= 100;
  return v;
}

double le_double(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

}  // namespace detail

}  // namespace zx::workbook

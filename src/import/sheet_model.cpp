#include "import/sheet_model.hpp"

#include "common/text.hpp"
#include "import/col_widths.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zx {

namespace {

// Decimal digits with one optional leading "+"; nullopt for an empty text,
// a lone sign, any other character or an overflow of T.
template <typename T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

std::optional<double> read_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A rounded value as an unsigned count (negative and NaN give 0, too large
// saturates).
std::uint64_t to_count(double rounded) {
  if (!(rounded > 0)) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string hms(std::uint64_t hours, std::uint64_t minutes, std::uint64_t seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
  return buf;
}

// Texts from files are UTF-8 by format, but a damaged file can break that;
// the pages get U+FFFD for each bad byte.
std::string valid_utf8(std::string s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 0 && i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t number_text_length(double x) {
  char buf[512];
  const bool whole = std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e10;
  const int n = std::snprintf(buf, sizeof buf, whole ? "%.0f" : "%.4f", x);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

json number_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- cells

std::string serial_time_text(double serial) {
  const std::uint64_t s = to_count(std::round(serial * 86400.0));
  return hms(s / 3600, (s % 3600) / 60, s % 60);
}

std::string iso_datetime_text(std::string_view iso) {
  const auto t = iso.find('T');
  if (t == std::string_view::npos) return std::string(iso);
  const std::string_view date = iso.substr(0, t);
  std::string_view time = iso.substr(t + 1);
  if (const auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  const auto year = read_unsigned<std::uint32_t>(date.substr(0, date.find('-')));
  if (year && *year <= 1900) return std::string(time);
  return std::string(date) + " " + std::string(time);
}

std::string iso_duration_text(std::string_view iso) {
  if (iso.starts_with('P')) iso.remove_prefix(1);
  const auto t = iso.find('T');
  const std::string_view date = t == std::string_view::npos ? iso : iso.substr(0, t);
  std::string_view time = t == std::string_view::npos ? std::string_view{} : iso.substr(t + 1);
  std::uint64_t hours = 0, minutes = 0, seconds = 0;
  if (const auto d = date.find('D'); d != std::string_view::npos)
    hours = read_unsigned<std::uint64_t>(date.substr(0, d)).value_or(0) * 24;
  if (const auto h = time.find('H'); h != std::string_view::npos) {
    hours += read_unsigned<std::uint64_t>(time.substr(0, h)).value_or(0);
    time = time.substr(h + 1);
  }
  if (const auto m = time.find('M'); m != std::string_view::npos) {
    minutes = read_unsigned<std::uint64_t>(time.substr(0, m)).value_or(0);
    time = time.substr(m + 1);
  }
  if (const auto s = time.find('S'); s != std::string_view::npos)
    seconds = to_count(std::round(read_decimal(time.substr(0, s)).value_or(0)));
  return hms(hours, minutes, seconds);
}

CellValue data_to_cell_value(const workbook::Cell& cell) {
  using workbook::CellKind;
  switch (cell.kind) {
    case CellKind::Int: return CellValue::make_number(static_cast<double>(cell.integer));
    case CellKind::Float: return CellValue::make_number(cell.number);
    case CellKind::Text: return CellValue::make_text(valid_utf8(cell.text));
    case CellKind::Bool: return CellValue::make_text(cell.flag ? "TRUE" : "FALSE");
    case CellKind::DateTime:
      if (cell.flag || (cell.number >= 0 && cell.number < 1)) return CellValue::make_text(serial_time_text(cell.number));
      return CellValue::make_number(cell.number);
    case CellKind::DateTimeIso: return CellValue::make_text(valid_utf8(iso_datetime_text(cell.text)));
    case CellKind::DurationIso: return CellValue::make_text(iso_duration_text(cell.text));
    case CellKind::Error:
    case CellKind::Empty: return CellValue::empty();
  }
  return CellValue::empty();
}

// ---------------------------------------------------------------- rows and pages

std::vector<CellRow> range_to_cell_rows(const workbook::CellRange& range) {
  std::vector<CellRow> rows;
  const std::size_t width = range.width();
  if (width == 0 || range.cells.empty()) return rows;
  rows.reserve(range.cells.size() / width + 1);
  for (std::size_t at = 0; at < range.cells.size(); at += width) {
    CellRow row;
    const std::size_t end = std::min(range.cells.size(), at + width);
    row.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) row.push_back(data_to_cell_value(range.cells[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SheetRow> build_data_rows(const std::vector<CellRow>& rows) {
  std::vector<SheetRow> out;
  if (rows.size() <= 2) return out;
  out.reserve(rows.size() - 2);
  for (std::size_t i = 2; i < rows.size(); ++i) out.push_back(SheetRow{i, rows[i]});
  return out;
}

std::vector<SheetPage> paginate_rows(std::vector<SheetRow> rows) {
  std::vector<SheetPage> pages;
  for (std::size_t at = 0; at < rows.size(); at += kRowsPerPage) {
    SheetPage page;
    page.page_index = pages.size();
    const std::size_t end = std::min(rows.size(), at + kRowsPerPage);
    page.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<double> estimate_col_widths(const std::vector<CellRow>& rows, std::size_t columns) {
  std::vector<double> widths(columns, 3.0);
  for (std::size_t c = 0; c < columns; ++c) {
    std::size_t widest = 3;
    for (const auto& row : rows) {
      std::size_t len = 1;
      if (c < row.size()) {
        const CellValue& v = row[c];
        if (v.kind == CellValue::Kind::Text) len = scalar_count(v.text);
        else if (v.kind == CellValue::Kind::Number) len = number_text_length(v.number);
      }
      widest = std::max(widest, len);
    }
    widths[c] = static_cast<double>(widest);
  }
  return widths;
}

// ---------------------------------------------------------------- sheets

SpreadsheetResult build_sheets(workbook::Workbook& book, const std::filesystem::path& widths_path,
                               std::string file_path) {
  return build_sheets(book, read_xlsx_col_widths_ordered(widths_path, book.sheet_names().size()),
                      std::move(file_path));
}

SpreadsheetResult build_sheets(workbook::Workbook& book, const std::vector<SheetColumnWidths>& file_widths,
                               std::string file_path) {
  SpreadsheetResult result;
  result.file_path = valid_utf8(std::move(file_path));
  const std::vector<std::string> names = book.sheet_names();
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto range = book.worksheet_range(names[k]);
    if (!range) continue;
    std::vector<CellRow> rows = range_to_cell_rows(*range);
    if (rows.empty()) continue;

    SheetData sheet;
    sheet.sheet_name = valid_utf8(names[k]);
    sheet.title_row = SheetRow{0, rows[0]};
    if (rows.size() >= 2) sheet.header_row = SheetRow{1, rows[1]};
    std::vector<SheetRow> data = build_data_rows(rows);
    sheet.total_data_rows = data.size();

    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    // The file's widths start at column A; the range may start later.
    std::vector<double> widths;
    if (k < file_widths.size())
      widths = col_widths_from_map(file_widths[k], range->first_col + 1, range->last_col + 1);
    if (!widths.empty()) {
      if (widths.size() < columns) widths.resize(columns, kDefaultColumnWidth);
      sheet.col_widths = std::move(widths);
    } else {
      sheet.col_widths = estimate_col_widths(rows, columns);
    }
    sheet.pages = paginate_rows(std::move(data));
    sheet.raw_rows = std::move(rows);
    result.sheets.push_back(std::move(sheet));
  }
  return result;
}

Expected<SpreadsheetResult> build_spreadsheet(const std::filesystem::path& path, std::string file_path) {
  auto book = workbook::open_workbook(path);
  if (!book) return Unexpected{"Failed to open file: " + book.error()};
  return build_sheets(**book, path, std::move(file_path));
}

// ---------------------------------------------------------------- JSON

json to_json(const CellValue& v) {
  // Built in place: a sheet holds up to a million of these.
  json j(json::value_t::object);
  auto& o = j.get_ref<json::object_t&>();
  switch (v.kind) {
    case CellValue::Kind::Text:
      o.reserve(2);
      o.emplace_back("kind", "Text");
      o.emplace_back("value", v.text);
      break;
    case CellValue::Kind::Number:
      o.reserve(2);
      o.emplace_back("kind", "Number");
      o.emplace_back("value", number_json(v.number));
      break;
    case CellValue::Kind::Empty: o.emplace_back("kind", "Empty"); break;
  }
  return j;
}

namespace {
json cells_json(const CellRow& cells) {
  json a = json::array();
  a.get_ref<json::array_t&>().reserve(cells.size());
  for (const auto& c : cells) a.push_back(to_json(c));
  return a;
}
}  // namespace

json to_json(const SheetRow& r) {
  json j = json::object();
  j["row_index"] = r.row_index;
  j["cells"] = cells_json(r.cells);
  return j;
}

json to_json(const SheetData& s) {
  json j = json::object();
  j["sheet_name"] = s.sheet_name;
  j["title_row"] = s.title_row ? to_json(*s.title_row) : json(nullptr);
  j["header_row"] = s.header_row ? to_json(*s.header_row) : json(nullptr);
  json pages = json::array();
  for (const auto& p : s.pages) {
    json pj = json::object();
    pj["page_index"] = p.page_index;
    json rows = json::array();
    for (const auto& r : p.rows) rows.push_back(to_json(r));
    pj["rows"] = std::move(rows);
    pages.push_back(std::move(pj));
  }
  j["pages"] = std::move(pages);
  j["total_data_rows"] = s.total_data_rows;
  json widths = json::array();
  for (double w : s.col_widths) widths.push_back(number_json(w));
  j["col_widths"] = std::move(widths);
  json raw = json::array();
  for (const auto& r : s.raw_rows) raw.push_back(cells_json(r));
  j["raw_rows"] = std::move(raw);
  return j;
}

json to_json(const SpreadsheetResult& r) {
  json j = json::object();
  j["file_path"] = r.file_path;
  json sheets = json::array();
  for (const auto& s : r.sheets) sheets.push_back(to_json(s));
  j["sheets"] = std::move(sheets);
  return j;
}

}  // namespace zx

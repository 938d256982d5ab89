/*
 * Turns the ranges of an opened workbook into the JSON text the pages render. A cell passes
 * through view_of, which yields a short-lived CellView, and from there to append_cell for its JSON
 * text and to width_of for a column estimate. sheets_json walks the sheets, charges their cells to
 * the shared budget and has write_sheet append each one to a single growing string.
 * spreadsheet_json wraps this with reading and opening the file, and gives freed memory back after
 * the budget, bytes and reader are gone. Once the budget has recorded a passed limit, the whole
 * result fails.
 */
#include "import/sheet_model.hpp"

#include "common/text.hpp"
#include "import/col_widths.hpp"
#include "import/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <malloc.h>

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
    // This is v * 10 + d > max rearranged so that the test itself cannot overflow. For 32 bits, v
    // = 429496729 accepts d = 5 (4294967295) and refuses d = 6, where the right side drops to
    // 429496728.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

// Reads a decimal number that must fill the whole text: "5.6" gives 5.6, "5.6x" gives nullopt. The
// leading "+" is taken off first because std::from_chars does not accept one.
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
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // at 0.
  if (!(rounded > 0)) return 0;
  // The literal is 2 to the 64th, the first double past the range. Converting such a value to an
  // integer is undefined, so it has to be caught before the cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string hms(std::uint64_t hours, std::uint64_t minutes, std::uint64_t seconds) {
  // Three 64-bit numbers of up to 20 digits, two colons and the terminator need 63 bytes, so the
  // text is never cut.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
  return buf;
}

// Texts from files are UTF-8 by format, but a damaged file can break that;
// the pages get U+FFFD for each bad byte.
std::string valid_utf8(std::string s) {
  // Valid text, the usual case, is handed back without being rebuilt.
  if (is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of its sequence (0xC3 gives 2, 0xE2 gives 3), and 0 marks a
    // byte that cannot start one. The length is only a proposal: the sequence must also fit in the
    // text and pass is_valid_utf8.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 0 && i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so a good character right behind a broken sequence survives:
      // 0xE2 followed by "A" becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Counts the characters of valid UTF-8 by leaving out continuation bytes (binary 10xxxxxx): the
// two bytes C3 A9 count once.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t digit_count(std::uint64_t v) {
  // Starts at 1 because 0 is also written with one digit.
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The characters of "%.0f" (whole numbers below 1e10) or "%.4f" (all
// others), counted without printing where that is sure: a fraction that
// could round up into a new digit, and very large or odd values, are
// printed.
std::size_t number_text_length(double x) {
  if (std::isfinite(x)) {
    const double a = std::fabs(x);
    // signbit instead of x < 0, because negative zero is printed with its minus sign too.
    const std::size_t sign = std::signbit(x) ? 1 : 0;
    if (a == std::trunc(a) && a < 1e10) return sign + digit_count(static_cast<std::uint64_t>(a));
    const double whole = std::floor(a);
    // The 5 stands for the point and four decimals: 3.25 is "3.2500", so 1 + 5 = 6. A fraction of
    // 0.9999 or more may carry: 9.99996 prints as "10.0000" with 7 characters where counting would
    // give 6, so it goes on to snprintf.
    if (a < 1e15 && a - whole < 0.9999) return sign + digit_count(static_cast<std::uint64_t>(whole)) + 5;
  }
  char buf[512];
  const bool whole = std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e10;
  const int n = std::snprintf(buf, sizeof buf, whole ? "%.0f" : "%.4f", x);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A converted cell whose text lies in the reader's cell or in `scratch`:
// what the writer needs without copying the text.
struct CellView {
  CellValue::Kind kind = CellValue::Kind::Empty;
  std::string_view text;
  double number = 0;
};

// Decides how a reader's cell appears on the pages. The view's text points into the cell or into
// `scratch`, so it must be used or copied before the next call with the same `scratch`.
CellView view_of(const workbook::CellRef& cell, std::string& scratch) {
  using workbook::CellKind;
  using K = CellValue::Kind;
  const auto text = [&scratch](std::string s) {
    scratch = std::move(s);
    return CellView{K::Text, scratch, 0};
  };
  switch (cell.kind) {
    // The pages know one number type, so integers become doubles; beyond 2 to the 53rd
    // neighbouring integers can fall together.
    case CellKind::Int: return CellView{K::Number, {}, static_cast<double>(cell.integer)};
    case CellKind::Float: return CellView{K::Number, {}, cell.number};
    case CellKind::Text:
      if (is_valid_utf8(cell.text)) return CellView{K::Text, cell.text, 0};
      return text(valid_utf8(std::string(cell.text)));
    case CellKind::Bool: return CellView{K::Text, cell.flag ? "TRUE" : "FALSE", 0};
    case CellKind::DateTime:
      // With `flag` set any serial becomes a time text, so 1.5 gives "36:00:00". Without it only a
      // pure fraction of a day does: 0.5 gives "12:00:00", while 45000.5 stays a number.
      if (cell.flag || (cell.number >= 0 && cell.number < 1)) return text(serial_time_text(cell.number));
      return CellView{K::Number, {}, cell.number};
    case CellKind::DateTimeIso: return text(valid_utf8(iso_datetime_text(cell.text)));
    // No UTF-8 repair is needed here, since the result is built from digits and colons only,
    // unlike the ISO date-time above, which carries over text from the file.
    case CellKind::DurationIso: return text(iso_duration_text(cell.text));
    case CellKind::Error:
    case CellKind::Empty: return CellView{};
  }
  return CellView{};
}

std::size_t width_of(const CellView& v) {
  switch (v.kind) {
    case CellValue::Kind::Text: return scalar_count(v.text);
    case CellValue::Kind::Number: return number_text_length(v.number);
    case CellValue::Kind::Empty: return 1;
  }
  return 1;
}

// Both write_sheet and cell_json write through here, so a cell has the same JSON text in either.
void append_cell(std::string& out, const CellView& v) {
  switch (v.kind) {
    case CellValue::Kind::Text:
      out += R"({"kind":"Text","value":)";
      append_json_string(out, v.text);
      out += '}';
      break;
    case CellValue::Kind::Number:
      out += R"({"kind":"Number","value":)";
      append_json_number(out, v.number);
      out += '}';
      break;
    case CellValue::Kind::Empty: out += R"({"kind":"Empty"})"; break;
  }
}

// What a cell's JSON text takes at most (its text not counting escapes),
// comma included; for sizing the answer's buffer once.
std::size_t cell_bound(const workbook::CellRef& c) {
  switch (c.kind) {
    case workbook::CellKind::Text:
    // The braces, keys, quotes and comma around a text take 27 characters, which the 30 covers.
    case workbook::CellKind::DateTimeIso: return 30 + c.text.size();
    case workbook::CellKind::DurationIso: return 60;
    default: return 56;
  }
}

}  // namespace

// ---------------------------------------------------------------- cells

std::string serial_time_text(double serial) {
  // Rounding to whole seconds comes before the split, so that a carry reaches the minutes and
  // hours: 0.999999 is 86399.91 seconds, rounds to 86400 and gives "24:00:00". A negative serial
  // becomes "0:00:00" through to_count.
  const std::uint64_t s = to_count(std::round(serial * 86400.0));
  return hms(s / 3600, (s % 3600) / 60, s % 60);
}

// "2024-03-05T10:20:30.5" becomes "2024-03-05 10:20:30"; a text without "T" is returned as it is.
std::string iso_datetime_text(std::string_view iso) {
  const auto t = iso.find('T');
  if (t == std::string_view::npos) return std::string(iso);
  const std::string_view date = iso.substr(0, t);
  std::string_view time = iso.substr(t + 1);
  // Everything from the point on is dropped, without rounding.
  if (const auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  const auto year = read_unsigned<std::uint32_t>(date.substr(0, date.find('-')));
  // A year up to 1900 is taken as a bare time of day, so "1899-12-31T08:30:00" gives "08:30:00".
  // When the year cannot be read, the date is kept.
  if (year && *year <= 1900) return std::string(time);
  return std::string(date) + " " + std::string(time);
}

// "P1DT2H30M5.6S" gives 24 + 2 hours, 30 minutes and 5.6 seconds rounded to 6, thus "26:30:06". A
// part that is absent or does not read as a number counts as 0.
std::string iso_duration_text(std::string_view iso) {
  if (iso.starts_with('P')) iso.remove_prefix(1);
  const auto t = iso.find('T');
  const std::string_view date = t == std::string_view::npos ? iso : iso.substr(0, t);
  // Splitting at "T" keeps an "M" in the date part from being taken for minutes.
  std::string_view time = t == std::string_view::npos ? std::string_view{} : iso.substr(t + 1);
  std::uint64_t hours = 0, minutes = 0, seconds = 0;
  if (const auto d = date.find('D'); d != std::string_view::npos)
    hours = read_unsigned<std::uint64_t>(date.substr(0, d)).value_or(0) * 24;
  if (const auto h = time.find('H'); h != std::string_view::npos) {
    hours += read_unsigned<std::uint64_t>(time.substr(0, h)).value_or(0);
    // Each unit read is cut off, so that the next number starts at the front of `time`.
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
  std::string scratch;
  const CellView v = view_of(cell.ref(), scratch);
  // The text must be copied, as the view may point into `scratch`, which ends with this call.
  return CellValue{v.kind, std::string(v.text), v.number};
}

std::vector<CellRow> range_to_cell_rows(const workbook::CellRange& range) {
  std::vector<CellRow> rows;
  const std::size_t width = range.width();
  // A width of 0 would keep the loop below from advancing.
  if (width == 0 || range.empty()) return rows;
  rows.reserve(range.size() / width + 1);
  std::string scratch;
  for (std::size_t at = 0; at < range.size(); at += width) {
    CellRow row;
    // The minimum lets a last row be shorter when the size is not a multiple of the width.
    const std::size_t end = std::min(range.size(), at + width);
    row.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      const CellView v = view_of(range.ref(i), scratch);
      row.push_back(CellValue{v.kind, std::string(v.text), v.number});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t cell_width(const CellValue& v) { return width_of(CellView{v.kind, v.text, v.number}); }

std::string cell_json(const CellValue& v) {
  std::string out;
  append_cell(out, CellView{v.kind, v.text, v.number});
  return out;
}

// ---------------------------------------------------------------- sheets

namespace {

// Writes one sheet's object into `out`. The rows are written once, for the
// title, header and pages, and copied from there into raw_rows.
Expected<void> write_sheet(std::string& out, std::string_view name, const workbook::CellRange& range,
                           const SheetColumnWidths* file_widths, workbook::ImportBudget& budget) {
  const std::size_t width = range.width();
  const std::size_t height = range.height();
  const std::uint64_t limit = budget.limits().answer_bytes;

  // One reservation for the whole sheet: what is not written is never touched.
  std::uint64_t bound = 256 + name.size() + 16 * width + 64 * height;
  // Counted twice because each row appears in the title, header or pages and again in raw_rows.
  for (std::size_t i = 0; i < range.size(); ++i) bound += 2 * cell_bound(range.ref(i));
  // The estimate is capped near the answer limit, so a huge sheet cannot ask for more memory than
  // an answer may use. It is not a hard bound: escapes can make the text longer, and the string
  // then grows.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() + bound, limit + 4096)));

  // The file's widths start at column A; the range may start later.
  std::vector<double> widths;
  // The lookup counts columns from 1 and the range from 0: a range over B to D (1 to 3) asks for 2
  // to 4.
  if (file_widths) widths = col_widths_from_map(*file_widths, range.first_col + 1, range.last_col + 1);
  const bool estimate = widths.empty();
  // Estimated columns start at 3, which is therefore their least width.
  std::vector<std::size_t> widest(estimate ? width : 0, 3);

  std::vector<std::pair<std::size_t, std::size_t>> spans(height);  // offset and length of each row's cells
  std::string scratch;
  // Appends the cells of row `r`, notes where they lie and widens the estimates. Each row has to
  // pass through here before col_widths and raw_rows are written, since both rely on what it
  // leaves behind. Offsets are kept, not pointers, because `out` may move as it grows.
  const auto row = [&](std::size_t r) {
    const std::size_t start = out.size();
    out += '[';
    for (std::size_t c = 0; c < width; ++c) {
      if (c) out += ',';
      const CellView v = view_of(range.ref(r * width + c), scratch);
      append_cell(out, v);
      if (estimate) widest[c] = std::max(widest[c], width_of(v));
    }
    out += ']';
    spans[r] = {start, out.size() - start};
  };
  const auto too_large = [&] { return out.size() > limit; };

  out += R"({"sheet_name":)";
  append_json_string(out, name);
  out += R"(,"title_row":{"row_index":0,"cells":)";
  // Needs at least one row; sheets_json leaves empty ranges out before calling.
  row(0);
  out += R"(},"header_row":)";
  if (height >= 2) {
    out += R"({"row_index":1,"cells":)";
    row(1);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"pages":[)";
  for (std::size_t r = 2; r < height; ++r) {
    const std::size_t i = r - 2;
    // Row 2 is data row 0 and opens page 0; row 22 is data row 20, closes that page and opens page
    // 1. The row_index written stays the row's place in the range, not in the page.
    if (i % kRowsPerPage == 0) {
      if (i) out += "]},";
      out += R"({"page_index":)";
      append_json_uint(out, i / kRowsPerPage);
      out += R"(,"rows":[)";
    } else {
      out += ',';
    }
    out += R"({"row_index":)";
    append_json_uint(out, r);
    out += R"(,"cells":)";
    row(r);
    out += '}';
    // Checked after each data row, so an oversized sheet stops early, not after all its rows.
    if (too_large()) return Unexpected{budget.fail(budget.answer_text())};
  }
  // Closes the last page, which exists exactly when the loop above ran.
  if (height > 2) out += "]}";
  out += R"(],"total_data_rows":)";
  append_json_uint(out, height > 2 ? height - 2 : 0);

  out += R"(,"col_widths":[)";
  if (estimate) {
    for (std::size_t c = 0; c < width; ++c) {
      if (c) out += ',';
      append_json_number(out, static_cast<double>(widest[c]));
    }
  } else {
    // A shorter list is filled up to the sheet's columns; a longer one stays whole.
    if (widths.size() < width) widths.resize(width, kDefaultColumnWidth);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c) out += ',';
      append_json_number(out, widths[c]);
    }
  }

  // 16 is the length of the raw_rows opening (14) and the final "]}" (2); each row adds its length
  // and a comma. The limit is thus tested before anything is copied.
  std::uint64_t copied = 16;
  for (const auto& [at, len] : spans) copied += len + 1;
  if (out.size() + copied > limit) return Unexpected{budget.fail(budget.answer_text())};
  out.reserve(out.size() + copied);  // the copies below read from the buffer itself
  out += R"(],"raw_rows":[)";
  for (std::size_t r = 0; r < height; ++r) {
    if (r) out += ',';
    // The noted offsets still hold, because `out` has only been appended to since.
    out.append(out, spans[r].first, spans[r].second);
  }
  out += "]}";
  return {};
}

}  // namespace

Expected<std::string> sheets_json(workbook::Workbook& book, const std::vector<SheetColumnWidths>& file_widths,
                                  std::string_view file_path, workbook::ImportBudget& budget) {
  std::string out = R"({"file_path":)";
  append_json_string(out, valid_utf8(std::string(file_path)));
  out += R"(,"sheets":[)";
  std::vector<std::pair<std::string, std::string>> skipped;
  bool first = true;
  const std::vector<std::string> names = book.sheet_names();
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto range = book.worksheet_range(names[k]);
    // Comes before the check of `range`: a sheet that failed on a limit must end the import, not
    // be listed as skipped.
    if (const std::string* e = budget.exceeded()) return Unexpected{*e};
    if (!range) {
      skipped.emplace_back(valid_utf8(names[k]), valid_utf8(range.error()));
      continue;
    }
    if (range->empty()) continue;
    if (!budget.take_cells(range->size())) return Unexpected{*budget.exceeded()};
    if (!first) out += ',';
    first = false;
    // `k` counts all sheet names, including skipped and empty ones, so widths stay matched by
    // position. A sheet without an entry gets estimated widths.
    auto written = write_sheet(out, valid_utf8(names[k]), *range, k < file_widths.size() ? &file_widths[k] : nullptr,
                               budget);
    if (!written.ok()) return Unexpected{written.error()};
  }
  out += ']';
  if (!skipped.empty()) {
    out += R"(,"skipped_sheets":[)";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      if (i) out += ',';
      out += R"({"sheet_name":)";
      append_json_string(out, skipped[i].first);
      out += R"(,"reason":)";
      append_json_string(out, skipped[i].second);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  // write_sheet tested only up to its own end; the skipped list and closing brackets came after
  // it.
  if (out.size() > budget.limits().answer_bytes) return Unexpected{budget.fail(budget.answer_text())};
  // A limit passed elsewhere (the widths' reading) fails the import as well.
  if (const std::string* e = budget.exceeded()) return Unexpected{*e};
  return out;
}

Expected<std::string> spreadsheet_json(const std::filesystem::path& path, std::string_view file_path,
                                       std::string_view open_error, const workbook::ImportLimits& limits) {
  // The work runs inside a lambda so that the budget, the file's bytes and the reader are
  // destroyed before release_free_memory runs; only then is their memory free to hand back.
  auto result = [&]() -> Expected<std::string> {
    auto budget = std::make_shared<workbook::ImportBudget>(limits);
    const auto failed = [&](const std::string& reader_text) -> Expected<std::string> {
      // A passed limit is reported with its own text, without `open_error` in front.
      if (const std::string* e = budget->exceeded()) return Unexpected{*e};
      return Unexpected{std::string(open_error) + reader_text};
    };
    auto bytes = workbook::read_workbook_file(path, *budget);
    if (!bytes) return failed(bytes.error());
    auto book = workbook::open_workbook(*bytes, path, budget);
    if (!book) return failed(book.error());
    // The widths come from the same bytes; the reader keeps what it needs of them.
    const auto widths = read_xlsx_col_widths_shared(std::move(*bytes), (*book)->sheet_names().size(), budget);
    return sheets_json(**book, widths, file_path, *budget);
  }();
  release_free_memory();
  return result;
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace zx

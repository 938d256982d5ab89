// ods: the OpenDocument spreadsheet's content.xml, read with pugixml. Cell
// types are explicit (office:value-type); dates and times stay ISO 8601
// texts. Repeated rows and cells are expanded only where they hold values,
// so the trailing empty columns and rows that writers repeat up to the
// sheet's end cost nothing.
#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

namespace zx::workbook::detail {

namespace {

// Row and column indexes of stored cells stay below these two limits, whatever repeat counts the
// file states.
constexpr std::uint64_t kMaxRows = 1048576;
constexpr std::uint64_t kMaxCols = 16384;

bool named(const pugi::xml_node& n, std::string_view local) { return local_name(n.name()) == local; }

// Missing, unreadable, zero or too large for 64 bits all count as 1, so a row or cell takes up at
// least one place. The result has no upper limit here: callers cap it before they make copies.
std::uint64_t repeat_count(const pugi::xml_node& n, const char* attr) {
  const std::string_view v = n.attribute(attr).value();
  if (v.empty()) return 1;
  std::uint64_t x = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (r.ec != std::errc() || x == 0) return 1;
  return x;
}

// Looks at the end of `out` and not just at `text`, so a run of white space split over two text
// nodes still gives one space: "a " followed by "\n b" becomes "a b".
void collapse_append(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
}

// Spaces written as <text:s text:c="N"/> expand: `out` stops growing at
// `cap` bytes (the caller then refuses the cell).
void paragraph_text(const pugi::xml_node& n, std::string& out, int depth, std::size_t cap) {
  // The depth limit bounds the recursion on deeply nested markup; text below it is left out.
  if (depth > 64 || out.size() > cap) return;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      collapse_append(out, c.value());
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    const auto ln = local_name(c.name());
    if (ln == "s") {
      // Capped so that one small element can take `out` at most 1024 bytes past the limit before
      // the next check stops it.
      const std::uint64_t count = std::min<std::uint64_t>(repeat_count(c, "text:c"), 1024);
      if (out.size() > cap) return;
      out.append(static_cast<std::size_t>(count), ' ');
    } else if (ln == "tab") {
      // Pushed directly, since collapse_append would turn the tab into a space.
      out.push_back('\t');
    } else if (ln == "line-break") {
      out.push_back('\n');
    } else if (ln == "annotation" || ln == "note") {
      // comments are not cell text
    } else {
      paragraph_text(c, out, depth + 1, cap);
    }
  }
}

// nullopt for a cell without a value, and for one whose text passes the
// budget's text limit (the budget then names it).
std::optional<Cell> read_cell(const pugi::xml_node& c, ImportBudget& budget) {
  std::string_view type, calc_type, value, date_value, time_value, bool_value;
  // A pointer and not a view, so that an attribute that is present but empty (an empty text)
  // differs from a missing one (read the paragraphs).
  const char* string_value = nullptr;
  for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    const auto ln = local_name(name);
    if (ln == "value-type") {
      // A cell can carry a value-type under both prefixes. They are kept apart, as otherwise
      // whichever attribute came last would win.
      if (name.starts_with("calcext:")) calc_type = a.value();
      else type = a.value();
    } else if (ln == "value") {
      value = a.value();
    } else if (ln == "date-value") {
      date_value = a.value();
    } else if (ln == "time-value") {
      time_value = a.value();
    } else if (ln == "boolean-value") {
      bool_value = a.value();
    } else if (ln == "string-value") {
      string_value = a.value();
    }
  }
  // Comes before the ordinary types, so an error cell is not read as the number or text its other
  // type names.
  if (calc_type == "error") return Cell::make_error();
  if (type == "float" || type == "percentage" || type == "currency") {
    double x = 0;
    std::string_view v = value;
    // std::from_chars accepts no leading plus sign. "+1.5" is read as 1.5, while "1.5x" leaves a
    // rest and gives no value.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return Cell::make_float(x);
  }
  if (type == "date") return Cell::make_iso(CellKind::DateTimeIso, std::string(date_value));
  if (type == "time") return Cell::make_iso(CellKind::DurationIso, std::string(time_value));
  if (type == "boolean") return Cell::make_bool(bool_value == "true" || bool_value == "1");
  if (type == "string") {
    if (string_value) return Cell::make_text(string_value);
    std::string text;
    // Tracks the first paragraph separately from the text being empty: an empty paragraph followed
    // by "a" must give "\na". A string cell without paragraphs becomes an empty text, not a
    // missing value.
    bool first = true;
    for (pugi::xml_node p = c.first_child(); p; p = p.next_sibling()) {
      if (p.type() != pugi::node_element || !named(p, "p")) continue;
      if (!first) text.push_back('\n');
      first = false;
      paragraph_text(p, text, 0, budget.limits().text_bytes);
      if (text.size() > budget.limits().text_bytes) {
        // nullopt alone looks like an empty cell, so the failure is recorded in the budget, which
        // the caller checks after reading a cell.
        budget.fail(budget.text_text());
        return std::nullopt;
      }
    }
    return Cell::make_text(std::move(text));
  }
  return std::nullopt;
}

// load() must succeed before the other methods are used: it parses the document and notes its
// tables, and worksheet_range() then expands one table at a time from the parsed nodes.
class OdsWorkbook final : public Workbook {
 public:
  OdsWorkbook(std::string content, std::shared_ptr<ImportBudget> budget)
      : content_(std::move(content)), budget_(std::move(budget)) {}

  Expected<bool> load() {
    // parse_ws_pcdata keeps text nodes made up of white space alone; without it the space between
    // two spans would be lost and "a b" would read "ab". A budget failure keeps its own text,
    // without the part's name in front.
    if (auto r = load_xml(doc_, content_.data(), content_.size(), pugi::parse_default | pugi::parse_ws_pcdata, *budget_);
        !r.ok())
      return Unexpected{budget_->exceeded() ? r.error() : "content.xml: " + r.error()};
    pugi::xml_node root = doc_.document_element();
    if (!named(root, "document-content") && !named(root, "document"))
      return Unexpected{"not an ods workbook: no document content"};
    pugi::xml_node body, sheet;
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && named(c, "body")) body = c;
    // A missing body needs no check of its own: pugixml gives no children for an empty node, so
    // `sheet` stays empty and the error below follows.
    for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && named(c, "spreadsheet")) sheet = c;
    if (!sheet) return Unexpected{"not an ods workbook: no spreadsheet body"};
    for (pugi::xml_node t = sheet.first_child(); t; t = t.next_sibling()) {
      if (t.type() != pugi::node_element || !named(t, "table")) continue;
      // Both lists grow together, so one index serves for a sheet's name and its table. A table
      // without a name is kept under an empty one.
      names_.push_back(t.attribute("table:name").value());
      tables_.push_back(t);
    }
    return true;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Expected<CellRange> worksheet_range(const std::string& name) override {
    // Where two sheets share a name, the first is returned.
    std::size_t k = 0;
    while (k < names_.size() && names_[k] != name) ++k;
    if (k == names_.size()) return Unexpected{"no sheet named " + name};
    RangeBuilder cells(*budget_);
    std::uint64_t row = 0;
    // Reading the budget's text here relies on read_rows returning false only after the budget has
    // recorded a failure.
    if (!read_rows(tables_[k], row, cells, 0)) return Unexpected{*budget_->exceeded()};
    return cells.build();
  }

 private:
  // Rows may sit in header-row, row-group and rows elements, nested. False
  // when the cells pass a limit of the budget.
  bool read_rows(const pugi::xml_node& parent, std::uint64_t& row, RangeBuilder& cells, int depth) {
    // Groups nested deeper than this are skipped without an error. `row` is passed by reference so
    // that numbering runs on through nested groups.
    if (depth > 32) return true;
    for (pugi::xml_node r = parent.first_child(); r && row < kMaxRows; r = r.next_sibling()) {
      if (r.type() != pugi::node_element) continue;
      const auto ln = local_name(r.name());
      if (ln == "table-header-rows" || ln == "table-row-group" || ln == "table-rows") {
        if (!read_rows(r, row, cells, depth + 1)) return false;
        continue;
      }
      if (ln != "table-row") continue;
      const std::uint64_t repeat = repeat_count(r, "table:number-rows-repeated");
      // The cells of one copy of the row, then as many copies as it repeats.
      std::vector<std::pair<std::uint32_t, Cell>> row_cells;
      std::uint64_t row_text = 0;
      std::uint64_t col = 0;
      for (pugi::xml_node c = r.first_child(); c && col < kMaxCols; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const auto cn = local_name(c.name());
        // A cell covered by a merged one still takes up its column; skipping it would shift the
        // cells after it to the left.
        if (cn != "table-cell" && cn != "covered-table-cell") continue;
        const std::uint64_t span = repeat_count(c, "table:number-columns-repeated");
        auto cell = read_cell(c, *budget_);
        if (budget_->exceeded()) return false;
        if (cell) {
          for (std::uint64_t i = 0; i < span && col < kMaxCols; ++i, ++col) {
            // Repeated copies count before they are made.
            if (!budget_->cells_fit(row_cells.size() + 1)) return false;
            // Each repeated copy counts its text again: 1,000 bytes repeated 50 times count as
            // 50,000.
            row_text += cell->text.size();
            if (row_text > budget_->limits().text_bytes) {
              budget_->fail(budget_->text_text());
              return false;
            }
            row_cells.emplace_back(static_cast<std::uint32_t>(col), *cell);
          }
        } else {
          // Empty cells just move the column on, so a long run of them costs one addition.
          col += span;
        }
      }
      // A row with values is copied no further than the sheet's end: at row 1048570 a repeat of
      // 100 gives 6 copies. An empty row stores nothing, so its count is taken as it is.
      const std::uint64_t copies = row_cells.empty() ? repeat : std::min(repeat, kMaxRows - row);
      if (!row_cells.empty()) {
        // Asks for the full total before copying: 3 copies of a row with 4 cells need room for 12
        // more. With at most 2^20 rows and 2^14 columns, the product fits easily in 64 bits.
        if (!budget_->cells_fit(cells.size() + copies * row_cells.size())) return false;
        for (std::uint64_t i = 0; i < copies; ++i)
          for (const auto& [c, cell] : row_cells)
            if (!cells.add(static_cast<std::uint32_t>(row + i), c, cell)) return false;
      }
      row += copies;
    }
    return true;
  }

  // Declared before doc_, so it is destroyed after it and outlasts any node that points into the
  // text.
  std::string content_;
  std::shared_ptr<ImportBudget> budget_;
  pugi::xml_document doc_;
  std::vector<std::string> names_;
  // Handles to nodes that doc_ owns, valid as long as doc_ lives and is not loaded again.
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

Expected<std::unique_ptr<Workbook>> open_ods(std::shared_ptr<const std::string> bytes,
                                             std::shared_ptr<ImportBudget> budget) {
  auto zip = ZipArchive::open_shared(std::move(bytes), budget);
  if (!zip) return Unexpected{zip.error()};
  auto content = zip->read("content.xml");
  // A passed limit is reported in the budget's own words; any other failure to read the part means
  // the file is no ods workbook.
  if (!content) return Unexpected{budget->exceeded() ? content.error() : "not an ods workbook: " + content.error()};
  // `budget` is moved away here and must not be used below, which is why the next error is taken
  // from load().
  auto wb = std::make_unique<OdsWorkbook>(std::move(*content), std::move(budget));
  if (auto ok = wb->load(); !ok) return Unexpected{ok.error()};
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zx::workbook::detail

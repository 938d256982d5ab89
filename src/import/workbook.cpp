/*
 * Opens spreadsheet files of four formats behind one Workbook interface and supplies what the
 * format readers share. A file is read into shared bytes, its reader is picked by extension or by
 * trial, and readers can collect cells in a RangeBuilder, which lays them out as a dense
 * CellRange. The ImportBudget runs through these steps: it records the first limit passed and
 * refuses further charges from then on, so callers can tell a limit from an ordinary read error.
 * The detail part holds the helpers for number formats, text decoding, XML loading, package paths
 * and cell references.
 */
#include "import/workbook.hpp"

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <functional>

namespace zx::workbook {

// ---------------------------------------------------------------- limits

namespace {

// 104857600 -> "100 MiB", 1000000 -> "1,000,000".
std::string mib(std::uint64_t bytes) {
  // Only whole multiples are shown in MiB, so the text never rounds a limit: 1500000 stays
  // "1500000 bytes".
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come are not shifted: "1000000" becomes
  // "1000,000" and then "1,000,000".
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

bool ImportBudget::take_inflated(std::uint64_t bytes) {
  // Compares with what is left, not with the sum, which could wrap for a huge `bytes`. The
  // subtraction cannot go below zero because the total only grows after passing this test. Once a
  // limit has been passed, even a charge of 0 is refused.
  if (exceeded_ || bytes > limits_.inflated_bytes - inflated_) {
    fail(inflated_text());
    return false;
  }
  inflated_ += bytes;
  return true;
}

bool ImportBudget::take_text(std::uint64_t bytes) {
  if (exceeded_ || bytes > limits_.text_bytes - text_) {
    fail(text_text());
    return false;
  }
  text_ += bytes;
  return true;
}

// Tests a count without charging it, though a failure is recorded like any other. This lets
// RangeBuilder test the same cells repeatedly while they come in; take_cells does the charging.
bool ImportBudget::cells_fit(std::uint64_t cells) {
  if (exceeded_ || cells > limits_.cells - cells_) {
    fail(cells_text());
    return false;
  }
  return true;
}

bool ImportBudget::take_cells(std::uint64_t cells) {
  if (!cells_fit(cells)) return false;
  cells_ += cells;
  return true;
}

const std::string& ImportBudget::fail(std::string text) {
  // The first reason stays. A later call returns that text and drops its own, so the error shown
  // names the limit that was passed first.
  if (!exceeded_) exceeded_ = std::move(text);
  return *exceeded_;
}

// The texts quote the limits in force, so an import with its own limits reports its own numbers.
std::string ImportBudget::file_text() const {
  return "Workbook too large: the file is larger than " + mib(limits_.file_bytes) + " (the import limit)";
}
std::string ImportBudget::inflated_text() const {
  return "Workbook too large: its parts inflate to more than " + mib(limits_.inflated_bytes) +
         " (the import limit)";
}
std::string ImportBudget::sheets_text() const {
  return "Workbook too large: it lists more than " + grouped(limits_.sheets) + " sheets (the import limit)";
}
std::string ImportBudget::cells_text() const {
  return "Workbook too large: its sheets span more than " + grouped(limits_.cells) + " cells (the import limit)";
}
std::string ImportBudget::text_text() const {
  return "Workbook too large: its cells hold more than " + mib(limits_.text_bytes) + " of text (the import limit)";
}
std::string ImportBudget::depth_text() const {
  return "Workbook refused: its XML nests deeper than " + std::to_string(limits_.xml_depth) +
         " levels (the import limit)";
}
std::string ImportBudget::tree_text() const {
  return "Workbook too large: an XML part needs more than " + mib(limits_.xml_tree_bytes) +
         " to read (the import limit)";
}
std::string ImportBudget::answer_text() const {
  return "Workbook too large: its sheet model takes more than " + mib(limits_.answer_bytes) +
         " (the import limit)";
}

// ---------------------------------------------------------------- opening

std::optional<Format> format_of(const std::filesystem::path& path) {
  // The comparison is case-sensitive: "XLSX" gives nullopt and leaves the format to be found by
  // trial in open_workbook.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return Format::Xlsx;
  if (ext == "xlsb") return Format::Xlsb;
  if (ext == "xls" || ext == "xla") return Format::Xls;
  if (ext == "ods") return Format::Ods;
  return std::nullopt;
}

// Collects the file in one string, reserved when the size is reported and filled piece by piece.
// It is handed out as shared and const, so that several holders can use the same bytes without
// copying them.
Expected<std::shared_ptr<const std::string>> read_workbook_file(const std::filesystem::path& path,
                                                                ImportBudget& budget) {
  auto bytes = std::make_shared<std::string>();
  auto read = read_file_pieces(
      path, budget.limits().file_bytes, [&budget](std::uint64_t) { return budget.fail(budget.file_text()); },
      [&bytes](std::uint64_t size) { bytes->reserve(static_cast<std::size_t>(size)); },
      [&bytes](std::string_view piece) { bytes->append(piece); });
  if (!read.ok()) return Unexpected{read.error()};
  return std::shared_ptr<const std::string>(std::move(bytes));
}

namespace {

Expected<std::unique_ptr<Workbook>> open_reader(const std::shared_ptr<const std::string>& bytes, Format format,
                                                const std::shared_ptr<ImportBudget>& budget) {
  // Three readers receive the shared pointer and can thereby keep the bytes alive; the xls reader
  // gets a plain reference, valid only as long as the caller holds them.
  switch (format) {
    case Format::Xlsx: return detail::open_xlsx(bytes, budget);
    case Format::Xlsb: return detail::open_xlsb(bytes, budget);
    case Format::Xls: return detail::open_xls(*bytes, budget);
    case Format::Ods: return detail::open_ods(bytes, budget);
  }
  return Unexpected{"Cannot detect file format"};
}

Expected<std::unique_ptr<Workbook>> open_format(const std::shared_ptr<const std::string>& bytes, Format format,
                                                const std::shared_ptr<ImportBudget>& budget) {
  auto wb = open_reader(bytes, format, budget);
  // The sheet count is known only once a reader has opened the file. Failing through the budget,
  // not with a plain error, is what stops open_workbook from trying further formats.
  if (wb && (*wb)->sheet_names().size() > budget->limits().sheets) return Unexpected{budget->fail(budget->sheets_text())};
  return wb;
}

}  // namespace

Expected<std::unique_ptr<Workbook>> open_workbook(std::shared_ptr<const std::string> bytes,
                                                  const std::filesystem::path& path,
                                                  std::shared_ptr<ImportBudget> budget) {
  if (!budget) budget = std::make_shared<ImportBudget>();
  // A known extension settles the format: if its reader fails, that error is returned and no other
  // is tried.
  if (const auto format = format_of(path)) return open_format(bytes, *format, budget);
  // Without a known extension the first reader that opens the bytes wins, so this order decides.
  // Ordinary errors of the readers are dropped along the way.
  for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    auto wb = open_format(bytes, f, budget);
    if (wb) return wb;
    // Past a limit no other reader would do better.
    if (const std::string* e = budget->exceeded()) return Unexpected{*e};
  }
  return Unexpected{"Cannot detect file format"};
}

Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path,
                                                  std::shared_ptr<ImportBudget> budget) {
  // The budget must exist before the file is read, as the size limit applies to the reading too,
  // and the same budget then goes on to the reader.
  if (!budget) budget = std::make_shared<ImportBudget>();
  auto bytes = read_workbook_file(path, *budget);
  if (!bytes) return Unexpected{bytes.error()};
  return open_workbook(std::move(*bytes), path, std::move(budget));
}

Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes, Format format,
                                                        std::shared_ptr<ImportBudget> budget) {
  if (!budget) budget = std::make_shared<ImportBudget>();
  return open_format(std::make_shared<const std::string>(std::move(bytes)), format, budget);
}

// ---------------------------------------------------------------- ranges

namespace {

// Packs a cell into a fixed-size record and appends its text to the shared pool `text`. The record
// keeps offset and length, which stay right when the pool moves: after "ab", the text "cde" is
// stored as offset 2, size 3.
StoredCell stored(const CellRef& c, std::string& text) {
  StoredCell s{};
  s.kind = c.kind;
  s.flag = c.flag;
  s.date1904 = c.date1904;
  switch (c.kind) {
    case CellKind::Int: s.integer = c.integer; break;
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
      s.text_at = text.size();
      s.text_size = static_cast<std::uint32_t>(c.text.size());
      text += c.text;
      break;
    default: s.number = c.number; break;
  }
  return s;
}

}  // namespace

// Reverses stored(). The text is a view into this range's pool, so it holds only while the range
// lives and is not added to. `i` is not checked and must be below the number of cells.
CellRef CellRange::ref(std::size_t i) const {
  const StoredCell& s = cells_[i];
  CellRef r;
  r.kind = s.kind;
  r.flag = s.flag;
  r.date1904 = s.date1904;
  switch (s.kind) {
    case CellKind::Int: r.integer = s.integer; break;
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso: r.text = std::string_view(text_).substr(s.text_at, s.text_size); break;
    default: r.number = s.number; break;
  }
  return r;
}

// Same cell as ref(), but with its own copy of the text, so it may outlive the range.
Cell CellRange::cell(std::size_t i) const {
  const CellRef r = ref(i);
  Cell c;
  c.kind = r.kind;
  c.flag = r.flag;
  c.date1904 = r.date1904;
  c.number = r.number;
  c.integer = r.integer;
  c.text = std::string(r.text);
  return c;
}

// Adds only the cell and its text: the first and last row and column are left as they are, and no
// budget is charged.
void CellRange::push_back(const Cell& c) { cells_.push_back(stored(c.ref(), text_)); }

bool RangeBuilder::add(std::uint32_t row, std::uint32_t col, const CellRef& cell) {
  // Both limits are tested before anything is stored, so a refused cell leaves no trace in the
  // builder. The text is charged here for good, whereas the cell count is only tested.
  if (!budget_.cells_fit(count_ + 1) || !budget_.take_text(cell.text.size())) return false;
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
    // Blocks double from 256 cells up to 65536. Adding one leaves the cells of earlier blocks
    // where they are, so growth never needs a second copy of them all.
    const std::size_t capacity = blocks_.empty() ? 256 : std::min<std::size_t>(blocks_.back().capacity * 2, 1 << 16);
    blocks_.push_back(Block{std::unique_ptr<Placed[]>(new Placed[capacity]), capacity, 0});
  }
  Block& b = blocks_.back();
  b.cells[b.used++] = Placed{row, col, stored(cell, text_)};
  ++count_;
  return true;
}

// Runs over the cells twice: first to find the smallest rectangle holding them, then to place each
// in it, row by row. The builder is empty afterwards.
Expected<CellRange> RangeBuilder::build() {
  CellRange r;
  if (count_ == 0) return r;
  // The bounds start from a real cell, not from 0; otherwise a sheet beginning at C5 would gain
  // empty rows and columns in front.
  r.first_row = r.last_row = blocks_[0].cells[0].row;
  r.first_col = r.last_col = blocks_[0].cells[0].col;
  for (const Block& b : blocks_) {
    for (std::size_t i = 0; i < b.used; ++i) {
      const Placed& p = b.cells[i];
      r.first_row = std::min(r.first_row, p.row);
      r.last_row = std::max(r.last_row, p.row);
      r.first_col = std::min(r.first_col, p.col);
      r.last_col = std::max(r.last_col, p.col);
    }
  }
  // Widened to 64 bits before the arithmetic, so neither the + 1 nor the product below wraps at 32
  // bits.
  const std::uint64_t width = std::uint64_t{r.last_col} - r.first_col + 1;
  const std::uint64_t height = std::uint64_t{r.last_row} - r.first_row + 1;
  // A few cells can span a vast rectangle: one in A1 and one in XFD1048576 make 17179869184. The
  // area is therefore tested before it is allocated.
  if (!budget_.cells_fit(width * height)) return Unexpected{*budget_.exceeded()};
  r.cells_.resize(static_cast<std::size_t>(width * height));
  // In the order they came: a later cell at the same place wins. Each block
  // is handed back once it has been placed.
  for (Block& b : blocks_) {
    for (std::size_t i = 0; i < b.used; ++i) {
      const Placed& p = b.cells[i];
      // With the first row 2, first column 1 and width 3, the cell at row 3, column 2 goes to 1 *
      // 3 + 1 = 4.
      r.cells_[static_cast<std::size_t>((p.row - r.first_row) * width + (p.col - r.first_col))] = p.cell;
    }
    b.cells.reset();
  }
  blocks_.clear();
  count_ = 0;
  // The pool moves over as a whole, so the offsets in the placed cells remain right.
  r.text_ = std::move(text_);
  return r;
}

namespace detail {

// ---------------------------------------------------------------- number formats

NumberKind builtin_format_kind(std::uint32_t id) {
  // 46 lies between two date numbers but gives Duration; numbers outside the lists, such as 23,
  // are Plain.
  if (id == 46) return NumberKind::Duration;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return NumberKind::Date;
  return NumberKind::Plain;
}

// Looks for date letters outside quotes, escapes and brackets. "yyyy-mm-dd" is Date, "[h]:mm" is
// Duration as soon as the bracket is read, and 0.00"m" is Plain because its letter is quoted.
NumberKind format_code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // the first section decides
    if (c == '"') {
      const auto end = code.find('"', i + 1);
      // An unclosed quote ends the scan, and the letters seen before it decide.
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

std::string utf16le_to_utf8(const std::uint8_t* p, std::size_t units) {
  // `units` counts 16-bit units, so `p` must point at twice as many bytes.
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = le16(p + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t lo = le16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half
        // without its partner falls through and is passed on as a single unit.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, u);
  }
  return out;
}

// Each Latin-1 byte is its own code point, so 0xE9 becomes the two bytes C3 A9.
std::string latin1_to_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
  return out;
}

namespace {
// The code unit of an _xHHHH_ escape at `at`, or -1.
int escape_at(const std::string& s, std::size_t at) {
  // An escape is 7 characters long. The length is tested first, which keeps the index accesses
  // behind it in range.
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

// Replaces escapes in place: "a_x0041_b" becomes "aAb". Decoded characters are not looked at
// again, so "_x005F_x000D_" yields the literal text "_x000D_": the first escape gives the
// underscore, and the rest no longer starts with one.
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
      // The low half must follow directly as an escape of its own; if it does not, the high half
      // is written alone and the text behind it is read normally.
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

// ---------------------------------------------------------------- XML

namespace {

// The deepest element of `doc`, walked without recursion; stops counting
// past `limit`.
std::uint32_t tree_depth(const pugi::xml_document& doc, std::uint32_t limit) {
  std::uint32_t depth = 0, deepest = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    // `depth` is 0 for nodes directly under the document, so a root element counts as level 1.
    // Text and comments do not count.
    if (n.type() == pugi::node_element) deepest = std::max(deepest, depth + 1);
    if (deepest > limit) break;
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    // After a node without children, climbs until some ancestor has a next sibling. Arriving back
    // at the document means that the whole tree has been seen.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return deepest;
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  return deepest;
}

// What the tree of `text` takes at most: a node for each markup start and
// each run of text between (both at most one per "<"), an attribute for
// each "=", at pugixml's sizes on a 64-bit machine.
std::uint64_t tree_bytes(std::string_view text) {
  std::uint64_t lt = 0, eq = 0;
  for (char c : text) {
    lt += c == '<';
    eq += c == '=';
  }
  // <a b="c">x</a> has two "<" and one "=", so the bound is 5 * 64 + 40 = 360 bytes.
  return (2 * lt + 1) * 64 + eq * 40;
}

Expected<void> checked_load(pugi::xml_document& doc, std::string_view text, ImportBudget& budget,
                            const std::function<pugi::xml_parse_result()>& load) {
  if (const std::string* e = budget.exceeded()) return Unexpected{*e};
  // Must come before load(), which is what builds the tree and takes the memory. The depth can
  // only be measured afterwards, on the finished tree.
  if (tree_bytes(text) > budget.limits().xml_tree_bytes) return Unexpected{budget.fail(budget.tree_text())};
  const pugi::xml_parse_result r = load();
  // A parse error does not touch the budget, so callers can tell damaged XML from a passed limit.
  if (!r) return Unexpected{std::string(r.description())};
  if (tree_depth(doc, budget.limits().xml_depth) > budget.limits().xml_depth) {
    // Empties the document so that the caller is not left with the refused tree.
    doc.reset();
    return Unexpected{budget.fail(budget.depth_text())};
  }
  return {};
}

}  // namespace

// Parses inside the caller's buffer: pugixml changes `text` and lets the document's strings point
// into it, so the buffer must outlive `doc`.
Expected<void> load_xml(pugi::xml_document& doc, char* text, std::size_t size, unsigned options,
                        ImportBudget& budget) {
  return checked_load(doc, std::string_view(text, size), budget,
                      [&] { return doc.load_buffer_inplace(text, size, options); });
}

// Here pugixml works on its own copy, so `text` stays unchanged and may go away before `doc`.
Expected<void> load_xml_copy(pugi::xml_document& doc, std::string_view text, unsigned options,
                             ImportBudget& budget) {
  return checked_load(doc, text, budget, [&] { return doc.load_buffer(text.data(), text.size(), options); });
}

void StringTable::add(std::string_view s) {
  text_.append(s);
  // Only the end of each string is kept, since it starts where the one before it ended: "ab", ""
  // and "cde" give 2, 2 and 5.
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

// ---------------------------------------------------------------- packages

std::string_view local_name(std::string_view qualified) {
  // Drops a namespace prefix, so that elements match whatever prefix the file uses:
  // "r:Relationship" gives "Relationship".
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Takes the XML by value because it is parsed in place. The fields are copied into strings, so the
// list does not depend on the document. XML that cannot be loaded gives an empty list; if a limit
// was the cause, the budget still holds it.
std::vector<Relationship> parse_relationships(std::string xml, ImportBudget& budget) {
  std::vector<Relationship> out;
  pugi::xml_document doc;
  if (!load_xml(doc, xml.data(), xml.size(), pugi::parse_default, budget).ok()) return out;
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
    // Only the first element at the top level is read.
    break;
  }
  return out;
}

// A target is relative to the folder of its source part: "worksheets/sheet1.xml" from
// "xl/workbook.xml" gives "xl/worksheets/sheet1.xml". One with a leading "/" starts at the package
// root.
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
  const std::string decoded = percent_decode(path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string seg = decoded.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so "xl/../../a.xml" gives "a.xml".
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
  // Also accepts targets written from the package root without a leading "/": "xl/styles.xml" in
  // "xl/workbook.xml" first resolves to "xl/xl/styles.xml" and, if that is not found, is looked up
  // as it stands.
  if (target.starts_with("xl/")) return zip.find(target);
  return std::nullopt;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::string rels_part_for(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

std::string main_part(const ZipArchive& zip, std::string_view fallback) {
  if (auto rels = zip.read("_rels/.rels")) {
    for (const auto& r : parse_relationships(std::move(*rels), zip.budget())) {
      // Only the end of the type is compared, so differing namespace addresses in front of it are
      // accepted. The part must also be in the archive, or the search goes on.
      if (!r.external && r.type.ends_with("/officeDocument")) {
        std::string part = resolve_target("", r.target);
        if (zip.contains(part)) return part;
      }
    }
  }
  // The fallback is returned without checking that it exists.
  return std::string(fallback);
}

// Turns a reference such as "BC12" into zero-based numbers: B and C give 2 * 26 + 3 = 55, so
// column 54, and row 11. `row` and `col` are set only on success.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Tested inside the loop, as is the row below, so that a long run of letters or digits is
    // refused before the number can overflow.
    if (c > 16384) return false;
    ++i;
  }
  // Refuses a reference without letters or without anything behind them, such as "12" or "BC".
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

// Bit 1 marks a 30-bit signed integer; otherwise the upper 30 bits are the top of a double whose
// other bits are zero. Bit 0 asks for division by 100. So 0x3FF00000 is 1.0, and 49383, which is
// 12345 * 4 + 3, is 123.45.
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
  // Builds the bits from the last byte down, so the result does not depend on the machine's byte
  // order. `p` must have 8 readable bytes.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

}  // namespace detail

}  // namespace zx::workbook

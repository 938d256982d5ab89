// xlsx, xlsm and xlam: the Office Open XML spreadsheet parts read with
// pugixml (workbook, relationships, shared strings, styles, one worksheet
// part per sheet). Element names are matched by local name, so prefixed
// writers read the same.
#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace zx::workbook::detail {

namespace {

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool named(const pugi::xml_node& n, std::string_view local) { return local_name(n.name()) == local; }

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && named(c, local)) return c;
  return {};
}

// The relationship id of a `sheet` element: r:id, r:Id, else an id attribute
// under another prefix.
std::string sheet_rel_id(const pugi::xml_node& sheet) {
  for (const char* n : {"r:id", "r:Id"})
    if (auto a = sheet.attribute(n)) return a.value();
  for (pugi::xml_attribute a = sheet.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.find(':') != std::string_view::npos && local_name(name) == "id") return a.value();
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool parse_double(std::string_view s, double& out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_uint(std::string_view s, std::uint32_t& out) {
  s = trim(s);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The visible text of a rich or plain string item: its `t` and run `t`
// children, without phonetic runs.
std::string string_item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto ln = local_name(c.name());
    if (ln == "t") {
      out += c.text().get();
    } else if (ln == "r") {
      if (auto t = child_named(c, "t")) out += t.text().get();
    }
  }
  decode_ooxml_escapes(out);
  return out;
}

class XlsxWorkbook final : public Workbook {
 public:
  explicit XlsxWorkbook(ZipArchive zip) : zip_(std::move(zip)) {}

  Expected<bool> load() {
    const std::string wb_part = main_part(zip_, "xl/workbook.xml");
    if (wb_part.ends_with(".bin")) return Unexpected{"a binary (xlsb) workbook, not xlsx"};
    auto wb_xml = zip_.read(wb_part);
    if (!wb_xml) return Unexpected{"not an xlsx workbook: " + wb_xml.error()};
    pugi::xml_document doc;
    if (auto r = doc.load_buffer_inplace(wb_xml->data(), wb_xml->size(), kParseOptions); !r)
      return Unexpected{wb_part + ": " + r.description()};
    const pugi::xml_node root = doc.document_element();
    if (!named(root, "workbook")) return Unexpected{"not an xlsx workbook: no workbook element"};

    std::unordered_map<std::string, std::string> targets;
    std::string strings_part, styles_part;
    if (auto rels = zip_.read(rels_part_for(wb_part))) {
      for (const auto& r : parse_relationships(*rels)) {
        if (r.external) continue;
        std::string part = find_part(zip_, wb_part, r.target).value_or(resolve_target(wb_part, r.target));
        if (r.type.ends_with("/sharedStrings")) strings_part = part;
        else if (r.type.ends_with("/styles")) styles_part = part;
        targets[r.id] = std::move(part);
      }
    }
    if (strings_part.empty() && zip_.contains("xl/sharedStrings.xml")) strings_part = "xl/sharedStrings.xml";
    if (styles_part.empty() && zip_.contains("xl/styles.xml")) styles_part = "xl/styles.xml";

    if (auto pr = child_named(root, "workbookPr")) {
      const std::string_view v = pr.attribute("date1904").value();
      date1904_ = v == "1" || v == "true";
    }
    if (auto sheets = child_named(root, "sheets")) {
      for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || !named(s, "sheet")) continue;
        names_.push_back(s.attribute("name").value());
        auto it = targets.find(sheet_rel_id(s));
        parts_.push_back(it == targets.end() ? std::string() : it->second);
      }
    }
    if (!strings_part.empty()) load_strings(strings_part);
    if (!styles_part.empty()) load_styles(styles_part);
    return true;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Expected<CellRange> worksheet_range(const std::string& name) override {
    std::size_t k = 0;
    while (k < names_.size() && names_[k] != name) ++k;
    if (k == names_.size()) return Unexpected{"no sheet named " + name};
    if (parts_[k].empty()) return Unexpected{"sheet " + name + " has no part"};
    auto xml = zip_.read(parts_[k]);
    if (!xml) return Unexpected{xml.error()};
    if (auto range = rows_in_chunks(*xml)) return std::move(*range);
    // Rows that could not be cut apart (or a damaged part): the whole
    // document at once, which also says what is wrong with it.
    pugi::xml_document doc;
    if (auto r = doc.load_buffer_inplace(xml->data(), xml->size(), kParseOptions); !r)
      return Unexpected{parts_[k] + ": " + r.description()};
    Rows rows;
    const pugi::xml_node data = child_named(doc.document_element(), "sheetData");
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling())
      if (!read_row(r, rows)) return Unexpected{"sheet too large"};
    return rows.cells.build();
  }

 private:
  // Where the rows are while reading them.
  struct Rows {
    RangeBuilder cells;
    std::uint32_t row = 0;
    bool first = true;
  };

  // One element under sheetData; false when the sheet grows too large.
  bool read_row(const pugi::xml_node& r, Rows& rows) const {
    if (r.type() != pugi::node_element || !named(r, "row")) return true;
    std::uint32_t n = 0;
    if (parse_uint(r.attribute("r").value(), n) && n >= 1 && n <= 1048576) rows.row = n - 1;
    else if (!rows.first && rows.row < 1048575) ++rows.row;
    rows.first = false;
    std::uint32_t col = 0;
    bool first_cell = true;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !named(c, "c")) continue;
      std::uint32_t cr = rows.row, cc = 0;
      if (parse_cell_ref(c.attribute("r").value(), cr, cc)) {
        col = cc;
      } else {
        cr = rows.row;
        if (!first_cell) ++col;
      }
      first_cell = false;
      if (col > 16383) continue;
      if (auto cell = read_cell(c)) {
        if (rows.cells.size() >= kMaxRangeCells) return false;
        rows.cells.add(cr, col, std::move(*cell));
      }
    }
    return true;
  }

  // The rows parsed a thousand at a time as XML fragments, so the document
  // tree of a large sheet never exists whole (it is several times the size
  // of the text). Cut after each row's end tag; nullopt when the text does
  // not cut cleanly (a CDATA section or comment holding a row end tag, a
  // damaged part): the caller then parses the whole document.
  std::optional<Expected<CellRange>> rows_in_chunks(const std::string& xml) const {
    constexpr std::size_t kRowsPerChunk = 1000;
    std::size_t open = std::string::npos;
    std::string prefix;
    for (std::size_t at = xml.find("sheetData"); at != std::string::npos; at = xml.find("sheetData", at + 1)) {
      // The start tag, with any prefix: "<sheetData" or "<x:sheetData".
      std::size_t lt = at;
      while (lt > 0 && lt + 64 > at && (std::isalnum(static_cast<unsigned char>(xml[lt - 1])) || xml[lt - 1] == ':' ||
                                        xml[lt - 1] == '_' || xml[lt - 1] == '-' || xml[lt - 1] == '.'))
        --lt;
      if (lt == 0 || xml[lt - 1] != '<') continue;
      prefix = xml.substr(lt, at - lt);
      open = lt - 1;
      break;
    }
    Rows rows;
    if (open == std::string::npos) return Expected<CellRange>(rows.cells.build());
    const std::size_t tag_end = xml.find('>', open);
    if (tag_end == std::string::npos) return std::nullopt;
    if (xml[tag_end - 1] == '/') return Expected<CellRange>(rows.cells.build());  // <sheetData/>
    const std::size_t end = xml.find("</" + prefix + "sheetData>", tag_end);
    if (end == std::string::npos) return std::nullopt;
    const std::string row_end = "</" + prefix + "row>";
    pugi::xml_document doc;
    for (std::size_t pos = tag_end + 1; pos < end;) {
      std::size_t cut = pos;
      for (std::size_t n = 0; n < kRowsPerChunk; ++n) {
        const std::size_t e = xml.find(row_end, cut);
        if (e == std::string::npos || e >= end) {
          cut = end;
          break;
        }
        cut = e + row_end.size();
      }
      if (!doc.load_buffer(xml.data() + pos, cut - pos, kParseOptions | pugi::parse_fragment)) return std::nullopt;
      for (pugi::xml_node r = doc.first_child(); r; r = r.next_sibling())
        if (!read_row(r, rows)) return Expected<CellRange>(Unexpected{"sheet too large"});
      pos = cut;
    }
    return Expected<CellRange>(rows.cells.build());
  }

  std::optional<Cell> read_cell(const pugi::xml_node& c) const {
    const std::string_view t = c.attribute("t").value();
    pugi::xml_node v, is;
    for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling()) {
      if (k.type() != pugi::node_element) continue;
      const auto ln = local_name(k.name());
      if (ln == "v") v = k;
      else if (ln == "is") is = k;
    }
    if (t == "inlineStr") {
      if (is) return Cell::make_text(string_item_text(is));
      if (v) {
        std::string s = v.text().get();
        decode_ooxml_escapes(s);
        return Cell::make_text(std::move(s));
      }
      return std::nullopt;
    }
    if (!v) return std::nullopt;
    const std::string_view value = v.text().get();
    if (t == "s") {
      std::uint32_t idx = 0;
      if (!parse_uint(value, idx) || idx >= strings_.size()) return std::nullopt;
      return Cell::make_text(strings_[idx]);
    }
    if (t == "str") {
      std::string s(value);
      decode_ooxml_escapes(s);
      return Cell::make_text(std::move(s));
    }
    if (t == "b") {
      const auto b = trim(value);
      return Cell::make_bool(b == "1" || b == "true");
    }
    if (t == "e") return Cell::make_error();
    if (t == "d") return Cell::make_iso(CellKind::DateTimeIso, std::string(trim(value)));
    double x = 0;
    if (!parse_double(value, x)) return std::nullopt;
    std::uint32_t style = 0;
    if (parse_uint(c.attribute("s").value(), style) && style < xf_kinds_.size()) {
      const NumberKind kind = xf_kinds_[style];
      if (kind != NumberKind::Plain) return Cell::make_date(x, kind == NumberKind::Duration, date1904_);
    }
    return Cell::make_float(x);
  }

  void load_strings(const std::string& part) {
    auto xml = zip_.read(part);
    if (!xml) return;
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(xml->data(), xml->size(), kParseOptions)) return;
    for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
      if (si.type() == pugi::node_element && named(si, "si")) strings_.push_back(string_item_text(si));
    }
  }

  void load_styles(const std::string& part) {
    auto xml = zip_.read(part);
    if (!xml) return;
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(xml->data(), xml->size(), kParseOptions)) return;
    const pugi::xml_node root = doc.document_element();
    std::unordered_map<std::uint32_t, NumberKind> custom;
    if (auto fmts = child_named(root, "numFmts")) {
      for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
        std::uint32_t id = 0;
        if (f.type() == pugi::node_element && named(f, "numFmt") && parse_uint(f.attribute("numFmtId").value(), id))
          custom[id] = format_code_kind(f.attribute("formatCode").value());
      }
    }
    if (auto xfs = child_named(root, "cellXfs")) {
      for (pugi::xml_node x = xfs.first_child(); x; x = x.next_sibling()) {
        if (x.type() != pugi::node_element || !named(x, "xf")) continue;
        std::uint32_t id = 0;
        parse_uint(x.attribute("numFmtId").value(), id);
        auto it = custom.find(id);
        xf_kinds_.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
      }
    }
  }

  ZipArchive zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> strings_;
  std::vector<NumberKind> xf_kinds_;
  bool date1904_ = false;
};

}  // namespace

Expected<std::unique_ptr<Workbook>> open_xlsx(std::string bytes) {
  auto zip = ZipArchive::open_memory(std::move(bytes));
  if (!zip) return Unexpected{zip.error()};
  auto wb = std::make_unique<XlsxWorkbook>(std::move(*zip));
  if (auto ok = wb->load(); !ok) return Unexpected{ok.error()};
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zx::workbook::detail

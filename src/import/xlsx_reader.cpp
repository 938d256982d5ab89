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
#include <functional>
#include <optional>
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

// Where the children of the first `container` element lie in `xml` (under
// any prefix: "<sheetData" or "<x:sheetData"): just after its start tag,
// its end tag, and the prefix. nullopt without such an element; an empty
// span for a self-closing one.
struct Span {
  std::size_t begin = 0, end = 0;
  std::string prefix;
};
std::optional<Span> children_of(const std::string& xml, std::string_view container) {
  for (std::size_t at = xml.find(container); at != std::string::npos; at = xml.find(container, at + 1)) {
    std::size_t lt = at;
    while (lt > 0 && lt + 64 > at && (std::isalnum(static_cast<unsigned char>(xml[lt - 1])) || xml[lt - 1] == ':' ||
                                      xml[lt - 1] == '_' || xml[lt - 1] == '-' || xml[lt - 1] == '.'))
      --lt;
    if (lt == 0 || xml[lt - 1] != '<') continue;
    const std::size_t after = at + container.size();
    if (after >= xml.size() || !(std::isspace(static_cast<unsigned char>(xml[after])) || xml[after] == '>' ||
                                 xml[after] == '/'))
      continue;
    Span span;
    span.prefix = xml.substr(lt, at - lt);
    const std::size_t tag_end = xml.find('>', after);
    if (tag_end == std::string::npos) return std::nullopt;
    if (xml[tag_end - 1] == '/') return Span{tag_end + 1, tag_end + 1, span.prefix};
    const std::size_t end = xml.find("</" + span.prefix + std::string(container) + ">", tag_end);
    if (end == std::string::npos) return std::nullopt;
    span.begin = tag_end + 1;
    span.end = end;
    return span;
  }
  return Span{};
}

// The children of `container` parsed a thousand `item` elements at a time
// as XML fragments, so that the tree of a large part never exists whole (it
// takes several times the size of the text). Each chunk's tree goes to
// `each`; a failure of `each` or a limit of the budget ends the reading
// with that error. nullopt when the text does not cut cleanly (a CDATA
// section or comment holding an end tag, a damaged part): the caller then
// parses the whole document, which also says what is wrong with it.
std::optional<Expected<void>> in_chunks(const std::string& xml, std::string_view container, std::string_view item,
                                        ImportBudget& budget,
                                        const std::function<Expected<void>(const pugi::xml_document&)>& each) {
  constexpr std::size_t kItemsPerChunk = 1000;
  const auto span = children_of(xml, container);
  if (!span) return std::nullopt;
  const std::string item_end = "</" + span->prefix + std::string(item) + ">";
  pugi::xml_document doc;
  for (std::size_t pos = span->begin; pos < span->end;) {
    std::size_t cut = pos;
    for (std::size_t n = 0; n < kItemsPerChunk; ++n) {
      const std::size_t e = xml.find(item_end, cut);
      if (e == std::string::npos || e >= span->end) {
        cut = span->end;
        break;
      }
      cut = e + item_end.size();
    }
    auto loaded = load_xml_copy(doc, std::string_view(xml).substr(pos, cut - pos), kParseOptions | pugi::parse_fragment,
                                budget);
    if (!loaded.ok()) {
      if (const std::string* e = budget.exceeded()) return Expected<void>(Unexpected{*e});
      return std::nullopt;
    }
    if (auto r = each(doc); !r.ok()) return r;
    pos = cut;
  }
  return Expected<void>();
}

class XlsxWorkbook final : public Workbook {
 public:
  explicit XlsxWorkbook(ZipArchive zip) : zip_(std::move(zip)), budget_(zip_.budget()) {}

  Expected<bool> load() {
    const std::string wb_part = main_part(zip_, "xl/workbook.xml");
    if (wb_part.ends_with(".bin")) return Unexpected{"a binary (xlsb) workbook, not xlsx"};
    auto wb_xml = zip_.read(wb_part);
    if (!wb_xml) return Unexpected{"not an xlsx workbook: " + wb_xml.error()};
    pugi::xml_document doc;
    if (auto r = load_xml(doc, wb_xml->data(), wb_xml->size(), kParseOptions, budget_); !r.ok())
      return Unexpected{budget_.exceeded() ? r.error() : wb_part + ": " + r.error()};
    const pugi::xml_node root = doc.document_element();
    if (!named(root, "workbook")) return Unexpected{"not an xlsx workbook: no workbook element"};

    std::unordered_map<std::string, std::string> targets;
    std::string strings_part, styles_part;
    if (auto rels = zip_.read(rels_part_for(wb_part))) {
      for (const auto& r : parse_relationships(std::move(*rels), budget_)) {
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
    // A part past a limit leaves the workbook unreadable as a whole.
    if (const std::string* e = budget_.exceeded()) return Unexpected{*e};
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
    {
      Rows rows(budget_);
      auto chunked = in_chunks(*xml, "sheetData", "row", budget_, [&](const pugi::xml_document& doc) {
        for (pugi::xml_node r = doc.first_child(); r; r = r.next_sibling())
          if (!read_row(r, rows)) return Expected<void>(Unexpected{*budget_.exceeded()});
        return Expected<void>();
      });
      if (chunked) {
        if (!chunked->ok()) return Unexpected{chunked->error()};
        return rows.cells.build();
      }
    }
    // Rows that could not be cut apart (or a damaged part): the whole
    // document at once, which also says what is wrong with it.
    pugi::xml_document doc;
    if (auto r = load_xml(doc, xml->data(), xml->size(), kParseOptions, budget_); !r.ok())
      return Unexpected{budget_.exceeded() ? r.error() : parts_[k] + ": " + r.error()};
    Rows rows(budget_);
    const pugi::xml_node data = child_named(doc.document_element(), "sheetData");
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling())
      if (!read_row(r, rows)) return Unexpected{*budget_.exceeded()};
    return rows.cells.build();
  }

 private:
  // Where the rows are while reading them.
  struct Rows {
    explicit Rows(ImportBudget& budget) : cells(budget) {}
    RangeBuilder cells;
    std::uint32_t row = 0;
    bool first = true;
    std::string scratch;  // a cell's text while it is decoded
  };

  // One element under sheetData; false when a cell passes a limit.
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
      if (auto cell = read_cell(c, rows.scratch)) {
        if (!rows.cells.add(cr, col, *cell)) return false;
      }
    }
    return true;
  }

  // The cell's value; its text lies in the table of strings, in the tree of
  // the row, or in `scratch`.
  std::optional<CellRef> read_cell(const pugi::xml_node& c, std::string& scratch) const {
    const auto text = [](CellKind kind, std::string_view t) {
      CellRef r;
      r.kind = kind;
      r.text = t;
      return r;
    };
    const auto number = [](CellKind kind, double x, bool flag = false, bool date1904 = false) {
      CellRef r;
      r.kind = kind;
      r.number = x;
      r.flag = flag;
      r.date1904 = date1904;
      return r;
    };
    const std::string_view t = c.attribute("t").value();
    pugi::xml_node v, is;
    for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling()) {
      if (k.type() != pugi::node_element) continue;
      const auto ln = local_name(k.name());
      if (ln == "v") v = k;
      else if (ln == "is") is = k;
    }
    if (t == "inlineStr") {
      if (is) {
        scratch = string_item_text(is);
        return text(CellKind::Text, scratch);
      }
      if (v) {
        scratch = v.text().get();
        decode_ooxml_escapes(scratch);
        return text(CellKind::Text, scratch);
      }
      return std::nullopt;
    }
    if (!v) return std::nullopt;
    const std::string_view value = v.text().get();
    if (t == "s") {
      std::uint32_t idx = 0;
      if (!parse_uint(value, idx) || idx >= strings_.size()) return std::nullopt;
      return text(CellKind::Text, strings_[idx]);
    }
    if (t == "str") {
      scratch = value;
      decode_ooxml_escapes(scratch);
      return text(CellKind::Text, scratch);
    }
    if (t == "b") {
      const auto b = trim(value);
      CellRef r;
      r.kind = CellKind::Bool;
      r.flag = b == "1" || b == "true";
      return r;
    }
    if (t == "e") return number(CellKind::Error, 0);
    if (t == "d") return text(CellKind::DateTimeIso, trim(value));
    double x = 0;
    if (!parse_double(value, x)) return std::nullopt;
    std::uint32_t style = 0;
    if (parse_uint(c.attribute("s").value(), style) && style < xf_kinds_.size()) {
      const NumberKind kind = xf_kinds_[style];
      if (kind != NumberKind::Plain) return number(CellKind::DateTime, x, kind == NumberKind::Duration, date1904_);
    }
    return number(CellKind::Float, x);
  }

  // A damaged table leaves the strings read before the damage; a limit
  // passed is kept in the budget and fails the workbook.
  void load_strings(const std::string& part) {
    auto xml = zip_.read(part);
    if (!xml) return;
    const auto take = [this](const pugi::xml_node& first) {
      for (pugi::xml_node si = first; si; si = si.next_sibling())
        if (si.type() == pugi::node_element && named(si, "si")) strings_.add(string_item_text(si));
    };
    auto chunked = in_chunks(*xml, "sst", "si", budget_, [&](const pugi::xml_document& doc) {
      take(doc.first_child());
      return Expected<void>();
    });
    if (chunked) return;
    strings_ = StringTable();
    pugi::xml_document doc;
    if (!load_xml(doc, xml->data(), xml->size(), kParseOptions, budget_).ok()) return;
    take(doc.document_element().first_child());
  }

  void load_styles(const std::string& part) {
    auto xml = zip_.read(part);
    if (!xml) return;
    pugi::xml_document doc;
    if (!load_xml(doc, xml->data(), xml->size(), kParseOptions, budget_).ok()) return;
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
  ImportBudget& budget_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  StringTable strings_;
  std::vector<NumberKind> xf_kinds_;
  bool date1904_ = false;
};

}  // namespace

Expected<std::unique_ptr<Workbook>> open_xlsx(std::shared_ptr<const std::string> bytes,
                                              std::shared_ptr<ImportBudget> budget) {
  auto zip = ZipArchive::open_shared(std::move(bytes), std::move(budget));
  if (!zip) return Unexpected{zip.error()};
  auto wb = std::make_unique<XlsxWorkbook>(std::move(*zip));
  if (auto ok = wb->load(); !ok) return Unexpected{ok.error()};
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zx::workbook::detail

// xlsb: the binary spreadsheet parts (BIFF12 records) in the same zip
// package as xlsx. A record is a type (1 or 2 bytes of 7 bits) and a size
// (1 to 4 bytes of 7 bits) followed by that many bytes. Only the records
// that carry sheets, strings, number formats and cell values are read.
#include "import/workbook_parts.hpp"
#include "import/zip_archive.hpp"

#include <unordered_map>

namespace zx::workbook::detail {

namespace {

// The order of the values matters: worksheet_range() tests for full cells with "up to kFmlaError"
// and for short cells with the range kShortBlank to kShortIsst.
enum : std::uint32_t {
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kShortBlank = 12,
  kShortRk = 13,
  kShortError = 14,
  kShortBool = 15,
  kShortReal = 16,
  kShortSt = 17,
  kShortIsst = 18,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kCellRString = 62,
  kWbProp = 153,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// data points into the bytes given to the RecordReader, so a Record is valid only while they live.
struct Record {
  std::uint32_t type = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class RecordReader {
 public:
  explicit RecordReader(const std::string& bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // False at the end or at a damaged record.
  bool next(Record& r) {
    std::uint32_t type = 0;
    for (int i = 0; i < 2; ++i) {
      if (p_ >= end_) return false;
      const std::uint8_t b = *p_++;
      type |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) return false;
      const std::uint8_t b = *p_++;
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    // Compares with the bytes left instead of computing p_ + size, which could form a pointer
    // beyond the buffer.
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    r.type = type;
    r.data = p_;
    r.size = size;
    p_ += size;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// An XLWideString at `at`: a 32-bit count of UTF-16 units and the units.
// `at` moves past it; false when it does not fit (or is the null string).
bool wide_string(const Record& r, std::size_t& at, std::string& out) {
  if (r.size < at + 4) return false;
  const std::uint32_t cch = le32(r.data + at);
  if (cch == 0xFFFFFFFFu) {
    at += 4;
    out.clear();
    return false;
  }
  // Dividing the space left, rather than doubling the count, rules out overflow from a huge count.
  // With a size of 20 and at = 8, up to (20 - 12) / 2 = 4 units fit. When they do not, at and out
  // stay unchanged.
  if ((r.size - at - 4) / 2 < cch) return false;
  out = utf16le_to_utf8(r.data + at + 4, cch);
  at += 4 + std::size_t{cch} * 2;
  return true;
}

// Keeps the archive and reads a sheet's part only on request. load() has to succeed first, as it
// fills the sheet list, strings and format kinds that worksheet_range() looks up.
class XlsbWorkbook final : public Workbook {
 public:
  // budget_ is bound through the member zip_, because the parameter has been moved from by then;
  // zip_ must therefore stay declared before budget_.
  explicit XlsbWorkbook(ZipArchive zip) : zip_(std::move(zip)), budget_(zip_.budget()) {}

  Expected<bool> load() {
    const std::string wb_part = main_part(zip_, "xl/workbook.bin");
    if (!wb_part.ends_with(".bin")) return Unexpected{"not an xlsb workbook"};
    auto wb = zip_.read(wb_part);
    if (!wb) return Unexpected{"not an xlsb workbook: " + wb.error()};

    std::unordered_map<std::string, std::string> targets;
    std::string strings_part, styles_part;
    if (auto rels = zip_.read(rels_part_for(wb_part))) {
      for (const auto& r : parse_relationships(std::move(*rels), budget_)) {
        if (r.external) continue;
        std::string part = find_part(zip_, wb_part, r.target).value_or(resolve_target(wb_part, r.target));
        // The path is copied here before it is moved into targets below; the order cannot be
        // swapped.
        if (r.type.ends_with("/sharedStrings")) strings_part = part;
        else if (r.type.ends_with("/styles")) styles_part = part;
        targets[r.id] = std::move(part);
      }
    }

    RecordReader rd(*wb);
    Record r;
    while (rd.next(r)) {
      if (r.type == kWbProp && r.size >= 4) {
        date1904_ = (le32(r.data) & 1) != 0;
      } else if (r.type == kBundleSh && r.size >= 8) {
        std::size_t at = 8;
        std::string rel_id, name;
        // The result is ignored on purpose: a null id still moves at by 4, so the name behind it
        // can be read and the sheet listed.
        wide_string(r, at, rel_id);
        if (!wide_string(r, at, name)) continue;
        names_.push_back(std::move(name));
        auto it = targets.find(rel_id);
        // A sheet without a known target gets an empty path, which keeps parts_ in step with
        // names_; worksheet_range() then reports that the sheet has no part.
        parts_.push_back(it == targets.end() ? std::string() : it->second);
      }
    }
    if (!strings_part.empty()) load_strings(strings_part);
    if (!styles_part.empty()) load_styles(styles_part);
    // load_strings() and load_styles() return quietly when a part cannot be read, so a limit
    // passed in them comes to light only here.
    if (const std::string* e = budget_.exceeded()) return Unexpected{*e};
    return true;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Expected<CellRange> worksheet_range(const std::string& name) override {
    std::size_t k = 0;
    while (k < names_.size() && names_[k] != name) ++k;
    if (k == names_.size()) return Unexpected{"no sheet named " + name};
    if (parts_[k].empty()) return Unexpected{"sheet " + name + " has no part"};
    auto bin = zip_.read(parts_[k]);
    if (!bin) return Unexpected{bin.error()};

    RangeBuilder cells(budget_);
    RecordReader rd(*bin);
    Record r;
    std::uint32_t row = 0;
    // Starts one before the first column, so that a short cell opening a row lands in column 0. It
    // is 64 bits wide so that any 32-bit column from the file stays positive and is caught by the
    // range check.
    std::int64_t col = -1;
    while (rd.next(r)) {
      if (r.type == kRowHdr) {
        if (r.size >= 4) row = le32(r.data);
        col = -1;
        continue;
      }
      const bool full = r.type <= kFmlaError || r.type == kCellRString;
      const bool brief = r.type >= kShortBlank && r.type <= kShortIsst;
      if (!full && !brief) continue;
      // Full cells name their column; short ones follow the previous cell.
      const std::size_t head = full ? 8 : 4;
      if (r.size < head) continue;
      std::uint32_t style = 0;
      if (full) {
        col = le32(r.data);
        style = le32(r.data + 4) & 0xFFFFFF;
      } else {
        ++col;
        style = le32(r.data) & 0xFFFFFF;
      }
      if (col < 0 || col > 16383 || row > 1048575) continue;
      std::optional<Cell> cell;
      std::size_t at = head;
      switch (r.type) {
        // A blank adds no cell, but it has already moved col: after a full cell in column 3, a
        // short blank takes 4 and the next short cell 5.
        case kCellBlank: case kShortBlank: break;
        case kCellRk: case kShortRk:
          if (r.size >= head + 4) cell = number(rk_number(le32(r.data + head)), style);
          break;
        case kCellReal: case kShortReal: case kFmlaNum:
          if (r.size >= head + 8) cell = number(le_double(r.data + head), style);
          break;
        case kCellError: case kShortError: case kFmlaError:
          cell = Cell::make_error();
          break;
        case kCellBool: case kShortBool: case kFmlaBool:
          if (r.size >= head + 1) cell = Cell::make_bool(r.data[head] != 0);
          break;
        case kCellIsst: case kShortIsst:
          if (r.size >= head + 4) {
            const std::uint32_t idx = le32(r.data + head);
            if (idx < strings_.size()) {
              CellRef text;
              text.kind = CellKind::Text;
              text.text = strings_[idx];
              // Shared text goes straight to the builder as a reference into strings_, so cell
              // stays empty and the add after the switch is passed over.
              if (!cells.add(row, static_cast<std::uint32_t>(col), text)) return Unexpected{*budget_.exceeded()};
            }
          }
          break;
        case kCellSt: case kShortSt: case kFmlaString: {
          std::string s;
          if (wide_string(r, at, s)) cell = Cell::make_text(std::move(s));
          break;
        }
        case kCellRString: {
          std::string s;
          ++at;  // flags of the rich string
          if (wide_string(r, at, s)) cell = Cell::make_text(std::move(s));
          break;
        }
        default: break;
      }
      if (cell && !cells.add(row, static_cast<std::uint32_t>(col), std::move(*cell)))
        return Unexpected{*budget_.exceeded()};
    }
    return cells.build();
  }

 private:
  // A style outside the table, or one with a plain format, gives an ordinary number.
  Cell number(double x, std::uint32_t style) const {
    if (style < xf_kinds_.size() && xf_kinds_[style] != NumberKind::Plain)
      return Cell::make_date(x, xf_kinds_[style] == NumberKind::Duration, date1904_);
    return Cell::make_float(x);
  }

  void load_strings(const std::string& part) {
    auto bin = zip_.read(part);
    if (!bin) return;
    RecordReader rd(*bin);
    Record r;
    while (rd.next(r)) {
      if (r.type != kSstItem) continue;
      std::size_t at = 1;  // flags: rich runs and phonetic data follow the text
      std::string s;
      // An item whose text cannot be read is still added, as an empty string; leaving it out would
      // shift the index of every string after it.
      wide_string(r, at, s);
      strings_.add(s);
    }
  }

  void load_styles(const std::string& part) {
    auto bin = zip_.read(part);
    if (!bin) return;
    std::unordered_map<std::uint32_t, NumberKind> custom;
    std::vector<std::uint32_t> xf_formats;
    bool in_cell_xfs = false;
    RecordReader rd(*bin);
    Record r;
    while (rd.next(r)) {
      if (r.type == kFmt && r.size >= 2) {
        std::size_t at = 2;
        std::string code;
        if (wide_string(r, at, code)) custom[le16(r.data)] = format_code_kind(code);
      } else if (r.type == kBeginCellXfs) {
        in_cell_xfs = true;
      } else if (r.type == kEndCellXfs) {
        in_cell_xfs = false;
      } else if (r.type == kXf && in_cell_xfs && r.size >= 4) {
        xf_formats.push_back(le16(r.data + 2));
      }
    }
    // Done after all records are read, so a custom format is found wherever it stands in the part.
    // Ids without one go to the built-in formats.
    for (std::uint32_t id : xf_formats) {
      auto it = custom.find(id);
      xf_kinds_.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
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

// Opens the archive and loads the workbook's tables; an error from either step is passed on, and
// no partly loaded workbook is returned.
Expected<std::unique_ptr<Workbook>> open_xlsb(std::shared_ptr<const std::string> bytes,
                                              std::shared_ptr<ImportBudget> budget) {
  auto zip = ZipArchive::open_shared(std::move(bytes), std::move(budget));
  if (!zip) return Unexpected{zip.error()};
  auto wb = std::make_unique<XlsbWorkbook>(std::move(*zip));
  if (auto ok = wb->load(); !ok) return Unexpected{ok.error()};
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zx::workbook::detail

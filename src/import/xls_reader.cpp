// xls: the BIFF8 records of the "Workbook" stream, taken out of the OLE2
// compound file by libgsf. The globals substream gives the sheets (with the
// offset of each sheet's substream), the shared strings, number formats,
// cell formats and the date system; each sheet's substream gives its cells.
// Records longer than 8224 bytes go on in CONTINUE records; a string whose
// characters cross into a CONTINUE record starts that record with a fresh
// option byte (compressed or UTF-16).
#include "import/workbook_parts.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>

#include <strings.h>

#include <algorithm>

#include <unordered_map>

namespace zx::workbook::detail {

namespace {

// Record types the reader acts on. A type outside this list falls to the default branch of the
// switches below and is stepped over by its stated length.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

// A view of one record. data points into the bytes the Stream was built on, so a Record must not
// outlive them.
struct Record {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the record header in the stream
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Walks the records of a byte string it borrows. Everything it hands out, Record data and CONTINUE
// segments alike, points into that string.
class Stream {
 public:
  explicit Stream(const std::string& bytes)
      : base_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  void seek(std::size_t offset) { pos_ = offset; }
  // Reads a 4-byte header, type then length, and steps past the data. A header or body that would
  // run over the end returns false and leaves both r and the position as they were, so a truncated
  // tail reads as the end of the stream.
  bool next(Record& r) {
    if (pos_ + 4 > size_) return false;
    const std::uint16_t type = le16(base_ + pos_);
    const std::uint16_t len = le16(base_ + pos_ + 2);
    if (pos_ + 4 + len > size_) return false;
    r.type = type;
    r.offset = pos_;
    r.data = base_ + pos_ + 4;
    r.size = len;
    pos_ += 4 + std::size_t{len};
    return true;
  }
  // The CONTINUE records right after the current position, consumed.
  void take_continues(std::vector<std::pair<const std::uint8_t*, std::size_t>>& segs) {
    Record r;
    for (;;) {
      const std::size_t at = pos_;
      if (!next(r)) return;
      if (r.type != kContinue) {
        // Puts the record back, so that the caller's following next() sees it; without this the
        // record after a string table would be lost.
        pos_ = at;
        return;
      }
      segs.emplace_back(r.data, r.size);
    }
  }

 private:
  const std::uint8_t* base_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A record's data and its CONTINUE records read as one run of bytes, with
// the option byte that a string's characters find at each boundary.
class Segments {
 public:
  explicit Segments(std::vector<std::pair<const std::uint8_t*, std::size_t>> segs) : segs_(std::move(segs)) {}

  // Copies n bytes, crossing segment boundaries as if they were not there: a 16-bit value may have
  // its low byte at the end of one segment and its high byte at the start of the next. No option
  // byte is expected here; only the characters in string_body have one. On failure the bytes
  // already passed stay consumed.
  bool read(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (!settle()) return false;
      const std::size_t k = std::min(n, segs_[seg_].second - off_);
      std::copy_n(segs_[seg_].first + off_, k, out);
      out += k;
      off_ += k;
      n -= k;
    }
    return true;
  }
  bool skip(std::size_t n) {
    while (n > 0) {
      if (!settle()) return false;
      const std::size_t k = std::min(n, segs_[seg_].second - off_);
      off_ += k;
      n -= k;
    }
    return true;
  }
  bool u8(std::uint8_t& v) { return read(&v, 1); }
  bool u16(std::uint16_t& v) {
    std::uint8_t b[2];
    if (!read(b, 2)) return false;
    v = le16(b);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint8_t b[4];
    if (!read(b, 4)) return false;
    v = le32(b);
    return true;
  }

  // An XLUnicodeString without its count: option byte, run and phonetic
  // sizes, characters (switching width at record boundaries), then the runs
  // and phonetic data skipped.
  bool string_body(std::size_t cch, std::string& out) {
    std::uint8_t flags = 0;
    if (!u8(flags)) return false;
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    // The optional sizes come in this order, run count and then phonetic size, each present only
    // when its flag is set. They must be read before the characters, though what they measure lies
    // after them.
    if ((flags & 0x08) && !u16(runs)) return false;
    if ((flags & 0x04) && !u32(ext)) return false;
    bool wide = flags & 0x01;
    out.clear();
    for (;;) {
      const std::size_t unit = wide ? 2 : 1;
      // Counts whole characters left in this segment without calling settle(), which would step
      // into the next segment and let its option byte be taken for a character. With 5 compressed
      // characters wanted and 3 bytes left, 3 are taken; if the next segment opens with 1, the
      // other 2 are read from its offset 1 as 4 bytes of UTF-16.
      const std::size_t avail = seg_ < segs_.size() ? (segs_[seg_].second - off_) / unit : 0;
      const std::size_t k = std::min(cch, avail);
      if (k > 0) {
        const std::uint8_t* p = segs_[seg_].first + off_;
        out += wide ? utf16le_to_utf8(p, k) : latin1_to_utf8(p, k);
        off_ += k * unit;
        cch -= k;
      }
      // Tested before moving on: a string that ends exactly at a boundary is followed by the next
      // item, not by an option byte, so nothing of the next segment may be consumed.
      if (cch == 0) break;
      // The characters go on in the next record, which opens with a new
      // option byte (the width may change there).
      ++seg_;
      off_ = 0;
      if (seg_ >= segs_.size() || segs_[seg_].second == 0) return false;
      wide = segs_[seg_].first[0] & 0x01;
      off_ = 1;
    }
    // Each formatting run takes 4 bytes, so 3 runs and a phonetic size of 10 skip 22 bytes. This
    // leaves the position at the next string of the table; a failed skip fails the whole string.
    return skip(std::size_t{runs} * 4 + ext);
  }

  // Settles first, so that standing at the end of the last segment counts as the end, while
  // standing at the end of an earlier one does not.
  bool at_end() {
    settle();
    return seg_ >= segs_.size();
  }

 private:
  // Moves past exhausted segments; false at the end of all of them.
  bool settle() {
    while (seg_ < segs_.size() && off_ >= segs_[seg_].second) {
      ++seg_;
      off_ = 0;
    }
    return seg_ < segs_.size();
  }

  std::vector<std::pair<const std::uint8_t*, std::size_t>> segs_;
  std::size_t seg_ = 0;
  std::size_t off_ = 0;
};

// An XLUnicodeString inside one record (LABEL, FORMAT): 16-bit count.
bool record_string(const Record& r, std::size_t at, std::size_t count_bytes, std::string& out) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> one;
  // This check also keeps the subtraction for the segment size below from wrapping around. The
  // body gets a single segment, so a string claiming more characters than the record holds fails.
  if (r.size < at + count_bytes) return false;
  const std::size_t cch = count_bytes == 1 ? r.data[at] : le16(r.data + at);
  one.emplace_back(r.data + at + count_bytes, r.size - at - count_bytes);
  Segments s(std::move(one));
  return s.string_body(cch, out);
}

// The stream is taken out whole: its size is charged to the budget first,
// whatever the container claims it to be.
Expected<std::string> workbook_stream(const std::string& bytes, ImportBudget& budget) {
  GError* err = nullptr;
  GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                         static_cast<gsf_off_t>(bytes.size()), FALSE);
  if (!input) return Unexpected{"cannot read the file"};
  GsfInfile* ole = gsf_infile_msole_new(input, &err);
  // The compound file object holds its own reference to the input, so ours is dropped at once,
  // whether or not the open succeeded.
  g_object_unref(input);
  if (!ole) {
    std::string msg = err && err->message ? err->message : "not an OLE2 compound file";
    if (err) g_error_free(err);
    return Unexpected{"not an xls workbook: " + msg};
  }
  GsfInput* stream = nullptr;
  bool old_biff = false;
  const int n = gsf_infile_num_children(ole);
  // The search stops at the first child named Workbook, in any letter case. A Book entry is only
  // noted, because a file may hold both; it decides the error text when no Workbook stream turns
  // up.
  for (int i = 0; i < n && !stream; ++i) {
    const char* name = gsf_infile_name_by_index(ole, i);
    if (name && strcasecmp(name, "Workbook") == 0) stream = gsf_infile_child_by_index(ole, i);
    else if (name && strcasecmp(name, "Book") == 0) old_biff = true;
  }
  if (!stream) {
    g_object_unref(ole);
    return Unexpected{old_biff ? "xls workbooks older than Excel 97 (BIFF5) are not supported"
                               : "not an xls workbook: no Workbook stream"};
  }
  std::string out;
  const gsf_off_t size = gsf_input_size(stream);
  // An empty or negative size charges nothing and leaves out empty, which is reported below as an
  // unreadable stream. The charge comes before the resize, so a size over the limit never gets
  // allocated.
  const bool fits = size <= 0 || budget.take_inflated(static_cast<std::uint64_t>(size));
  if (size > 0 && fits) {
    out.resize(static_cast<std::size_t>(size));
    if (!gsf_input_read(stream, static_cast<size_t>(size), reinterpret_cast<guint8*>(out.data()))) out.clear();
  }
  // Both objects are released before any of the remaining returns, so the error paths below need
  // no cleanup of their own.
  g_object_unref(stream);
  g_object_unref(ole);
  if (!fits) return Unexpected{*budget.exceeded()};
  if (out.empty()) return Unexpected{"not an xls workbook: unreadable Workbook stream"};
  return out;
}

// Keeps the whole stream in memory and decodes a sheet only when it is asked for. load() must
// succeed once before worksheet_range(), since it fills the sheet offsets, shared strings, cell
// format kinds and date system that the cells refer to; it appends to these tables, so it is not
// meant to run twice.
class XlsWorkbook final : public Workbook {
 public:
  XlsWorkbook(std::string stream, std::shared_ptr<ImportBudget> budget)
      : stream_(std::move(stream)), budget_(std::move(budget)) {}

  // Reads the globals substream up to its EOF record. Formats are gathered first and matched to
  // the XF entries after the loop, so the result does not depend on which of the two record types
  // comes first.
  Expected<bool> load() {
    Stream s(stream_);
    Record r;
    if (!s.next(r) || r.type != kBof || r.size < 4) return Unexpected{"not an xls workbook: no BOF record"};
    if (le16(r.data) != 0x0600) return Unexpected{"only BIFF8 xls workbooks (Excel 97 and later) are supported"};
    std::unordered_map<std::uint16_t, NumberKind> custom;
    std::vector<std::uint16_t> xf_formats;
    while (s.next(r)) {
      switch (r.type) {
        // A plain break would leave only the switch, and reading would run on into the sheet
        // substreams that follow.
        case kEof: goto done;
        case kFilePass: return Unexpected{"the workbook is encrypted"};
        case kDateMode:
          if (r.size >= 2) date1904_ = le16(r.data) != 0;
          break;
        case kBoundSheet: {
          std::string name;
          // Bytes 0 to 3 hold the sheet's offset, byte 6 the one-byte name length, and the name's
          // option byte is at 7. A sheet whose name cannot be read is left out of both lists, so
          // that names_ and offsets_ keep the same indexes.
          if (r.size < 8 || !record_string(r, 6, 1, name)) break;
          names_.push_back(std::move(name));
          offsets_.push_back(le32(r.data));
          break;
        }
        case kFormat: {
          std::string code;
          if (r.size >= 2 && record_string(r, 2, 2, code)) custom[le16(r.data)] = format_code_kind(code);
          break;
        }
        case kXf:
          // Cells refer to these entries by their position, so they are stored in stream order,
          // duplicates included.
          if (r.size >= 4) xf_formats.push_back(le16(r.data + 2));
          break;
        case kSst: {
          std::vector<std::pair<const std::uint8_t*, std::size_t>> segs{{r.data, r.size}};
          // The CONTINUE records must be collected here; left to the main loop, they would be
          // skipped as unknown and the table would end at the first record.
          s.take_continues(segs);
          read_sst(std::move(segs));
          break;
        }
        default: break;
      }
    }
  done:
    for (std::uint16_t id : xf_formats) {
      auto it = custom.find(id);
      xf_kinds_.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
    }
    return true;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  // Decodes the sheet afresh on each call. If two sheets share a name, the first is read. A stream
  // that ends without an EOF record still gives the cells found so far, whereas a passed budget
  // limit fails the call.
  Expected<CellRange> worksheet_range(const std::string& name) override {
    std::size_t k = 0;
    while (k < names_.size() && names_[k] != name) ++k;
    if (k == names_.size()) return Unexpected{"no sheet named " + name};
    Stream s(stream_);
    s.seek(offsets_[k]);
    Record r;
    if (!s.next(r) || r.type != kBof) return Unexpected{"sheet " + name + ": no BOF record"};
    RangeBuilder cells(*budget_);
    // The sheet's own BOF was consumed above, so depth counts only nested ones: a nested BOF makes
    // it 1, its EOF brings it back to 0, and the next EOF ends the sheet.
    int depth = 0;  // embedded substreams (charts) inside the sheet's
    bool want_string = false;
    std::uint16_t str_row = 0, str_col = 0;
    auto put = [&](std::uint16_t row, std::uint16_t col, const CellRef& cell) -> bool {
      // A column past 16383, the last zero-based one, is dropped and reported as success; false is
      // kept for a budget limit, which the end of the loop turns into an error.
      return col > 16383 || cells.add(row, col, cell);
    };
    auto put_cell = [&](std::uint16_t row, std::uint16_t col, const Cell& cell) -> bool {
      return put(row, col, cell.ref());
    };
    while (s.next(r)) {
      if (r.type == kBof) {
        ++depth;
        continue;
      }
      if (r.type == kEof) {
        if (depth == 0) break;
        --depth;
        continue;
      }
      if (depth > 0) continue;
      const std::uint8_t* d = r.data;
      bool ok = true;
      switch (r.type) {
        case kNumber:
          if (r.size >= 14) ok = put_cell(le16(d), le16(d + 2), number(le_double(d + 6), le16(d + 4)));
          break;
        case kRk:
          if (r.size >= 10) ok = put_cell(le16(d), le16(d + 2), number(rk_number(le32(d + 6)), le16(d + 4)));
          break;
        case kMulRk:
          if (r.size >= 6) {
            const std::uint16_t row = le16(d);
            std::uint16_t col = le16(d + 2);
            // After row and first column come 6-byte entries, a format index and an RK value, and
            // the last 2 bytes of the record are not an entry. With a size of 18 the bound is 16,
            // so entries at 4 and 10 are read and the loop stops at 16.
            for (std::size_t at = 4; at + 6 <= r.size - 2 && ok; at += 6, ++col)
              ok = put_cell(row, col, number(rk_number(le32(d + at + 2)), le16(d + at)));
          }
          break;
        case kLabelSst:
          if (r.size >= 10) {
            const std::uint32_t idx = le32(d + 6);
            if (idx < strings_.size()) {
              CellRef text;
              text.kind = CellKind::Text;
              // Refers to the text in the shared table instead of building a Cell for it. An index
              // outside the table adds no cell.
              text.text = strings_[idx];
              ok = put(le16(d), le16(d + 2), text);
            }
          }
          break;
        case kLabel:
        case kRString: {
          std::string text;
          if (r.size >= 8 && record_string(r, 6, 2, text)) ok = put_cell(le16(d), le16(d + 2), Cell::make_text(std::move(text)));
          break;
        }
        case kBoolErr:
          if (r.size >= 8) {
            // Byte 7 tells an error from a boolean, and byte 6 holds the value.
            ok = put_cell(le16(d), le16(d + 2), d[7] ? Cell::make_error() : Cell::make_bool(d[6] != 0));
          }
          break;
        case kFormula:
          if (r.size >= 14) {
            const std::uint8_t* v = d + 6;
            const std::uint16_t row = le16(d), col = le16(d + 2);
            // The cached result is 8 bytes. When its top two are 0xFF it is not a number: byte 0
            // then gives the kind of result, and byte 2 the value of a boolean. Otherwise all 8
            // bytes are a double.
            if (v[6] == 0xFF && v[7] == 0xFF) {
              switch (v[0]) {
                case 0:  // the text follows in a STRING record
                  // The cell's position has to be remembered, because the STRING record that
                  // brings the text does not carry one.
                  want_string = true;
                  str_row = row;
                  str_col = col;
                  break;
                case 1: ok = put_cell(row, col, Cell::make_bool(v[2] != 0)); break;
                case 2: ok = put_cell(row, col, Cell::make_error()); break;
                case 3: ok = put_cell(row, col, Cell::make_text(std::string())); break;
                default: break;
              }
            } else {
              ok = put_cell(row, col, number(le_double(v), le16(d + 4)));
            }
          }
          break;
        case kString:
          // A STRING record counts only while a formula waits for it. The wait ends even if the
          // text cannot be decoded, so a later STRING record cannot land in this cell.
          if (want_string && r.size >= 2) {
            std::vector<std::pair<const std::uint8_t*, std::size_t>> segs{{d + 2, r.size - 2}};
            s.take_continues(segs);
            Segments seg(std::move(segs));
            std::string text;
            if (seg.string_body(le16(d), text)) ok = put_cell(str_row, str_col, Cell::make_text(std::move(text)));
            want_string = false;
          }
          break;
        default: break;
      }
      if (!ok) return Unexpected{*budget_->exceeded()};
    }
    return cells.build();
  }

 private:
  // Decides by the cell's format whether a number is a date, a duration or a plain value. A format
  // index outside the table gives a plain number.
  Cell number(double x, std::uint16_t xf) const {
    if (xf < xf_kinds_.size() && xf_kinds_[xf] != NumberKind::Plain)
      return Cell::make_date(x, xf_kinds_[xf] == NumberKind::Duration, date1904_);
    return Cell::make_float(x);
  }

  // Stops at the first string that cannot be read and keeps those before it, whose indexes are
  // still right.
  void read_sst(std::vector<std::pair<const std::uint8_t*, std::size_t>> segs) {
    Segments s(std::move(segs));
    std::uint32_t total = 0, unique = 0;
    if (!s.u32(total) || !s.u32(unique)) return;
    // The count is the writer's claim: read while strings are there.
    for (std::uint32_t i = 0; i < unique && !s.at_end(); ++i) {
      std::uint16_t cch = 0;
      std::string text;
      if (!s.u16(cch) || !s.string_body(cch, text)) return;
      strings_.add(text);
    }
  }

  std::string stream_;
  std::shared_ptr<ImportBudget> budget_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> offsets_;
  StringTable strings_;
  // Indexed by the format index that cells carry.
  std::vector<NumberKind> xf_kinds_;
  bool date1904_ = false;
};

}  // namespace

// The budget must not be null here, since the stream's size is charged to it before the workbook
// exists.
Expected<std::unique_ptr<Workbook>> open_xls(const std::string& bytes, std::shared_ptr<ImportBudget> budget) {
  auto stream = workbook_stream(bytes, *budget);
  if (!stream) return Unexpected{stream.error()};
  return open_xls_stream(std::move(*stream), std::move(budget));
}

// Takes a Workbook stream already out of its container. A null budget is replaced by a default
// one, which the workbook then shares for all later sheet reads.
Expected<std::unique_ptr<Workbook>> open_xls_stream(std::string stream, std::shared_ptr<ImportBudget> budget) {
  if (!budget) budget = std::make_shared<ImportBudget>();
  auto wb = std::make_unique<XlsWorkbook>(std::move(stream), std::move(budget));
  if (auto ok = wb->load(); !ok) return Unexpected{ok.error()};
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zx::workbook::detail

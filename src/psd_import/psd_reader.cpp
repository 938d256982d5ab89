/*
 * Reads a layered Photoshop document from memory and composites it to 8-bit RGBA. parse walks the
 * sections once and notes layer properties, groups and the offsets of channel data without
 * decoding a pixel; composite later decodes the channels it needs from the same bytes through
 * those offsets. Both formats are handled, the large one (version 2) having wider length fields.
 * Inner functions report damage by throwing Fail, which the two public functions turn into an
 * error value.
 */
#include "psd_import/psd_reader.hpp"

#include "common/text.hpp"
#include "psd_import/utf16.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zx::psd {

namespace {

// Thrown by the helpers below; parse and composite catch it and return its text.
struct Fail {
  std::string text;
};

// Bounds-checked big-endian reads over [pos, end) of the file.
class Cursor {
 public:
  // Checks nothing itself: the caller must already have shown that pos <= end <= b.size(), usually
  // with need() on the enclosing cursor.
  Cursor(const std::string& b, std::uint64_t pos, std::uint64_t end) : b_(b), pos(pos), end(end) {}

  // Relies on pos <= end; otherwise the unsigned difference would wrap to a huge number and need()
  // would let everything through.
  std::uint64_t left() const { return end - pos; }
  void need(std::uint64_t n, const char* what) const {
    // Compares n with what is left instead of pos + n with end, so a huge 64-bit length from the
    // file cannot wrap around.
    if (n > left()) throw Fail{std::string(what) + " runs past the end of its section"};
  }
  std::uint8_t u8(const char* what = "a field") {
    need(1, what);
    return static_cast<std::uint8_t>(b_[pos++]);
  }
  std::uint16_t u16(const char* what = "a field") {
    need(2, what);
    const auto v = static_cast<std::uint16_t>((byte(pos) << 8) | byte(pos + 1));
    pos += 2;
    return v;
  }
  std::int16_t i16(const char* what = "a field") { return static_cast<std::int16_t>(u16(what)); }
  std::uint32_t u32(const char* what = "a field") {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte(pos + i);
    pos += 4;
    return v;
  }
  std::int32_t i32(const char* what = "a field") { return static_cast<std::int32_t>(u32(what)); }
  std::uint64_t u64(const char* what = "a field") {
    need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte(pos + i);
    pos += 8;
    return v;
  }
  std::uint64_t length(bool psb, const char* what) { return psb ? u64(what) : u32(what); }
  // The view points into the document's bytes without copying, so it lasts only as long as they
  // do.
  std::string_view bytes(std::uint64_t n, const char* what) {
    need(n, what);
    std::string_view v(b_.data() + pos, static_cast<std::size_t>(n));
    pos += n;
    return v;
  }
  void skip(std::uint64_t n, const char* what) {
    need(n, what);
    pos += n;
  }

 private:
  // Goes through uint8_t because char may be signed: 0xFF must become 255 and not a sign-extended
  // value that would spoil the OR in the callers.
  std::uint32_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  const std::string& b_;

 public:
  std::uint64_t pos;
  std::uint64_t end;
};

bool is_block_signature(const std::string& b, std::uint64_t at, std::uint64_t end) {
  // The test of end comes first, so that end - 4 cannot wrap.
  if (end < 4 || at > end - 4) return false;
  const std::string_view s(b.data() + at, 4);
  return s == "8BIM" || s == "8B64";
}

// Writers differ in how they pad additional-information blocks (none, to an
// even length, to a multiple of four). The next block starts where a
// signature follows or the area ends.
std::uint64_t after_block(const std::string& b, std::uint64_t data_start, std::uint64_t len, std::uint64_t end) {
  // For data at 100 with length 5 the candidates are 105, 106 and 108; the smallest one that fits
  // wins.
  for (std::uint64_t align : {1u, 2u, 4u}) {
    const std::uint64_t q = data_start + (len + align - 1) / align * align;
    if (q == end || (q < end && is_block_signature(b, q, end))) return q;
  }
  // No candidate fits: the unpadded end is returned, where no signature stands, so the caller's
  // block loop stops.
  return std::min(data_start + len, end);
}

// Keys whose length field is 8 bytes long in the large document format.
bool has_long_length(std::string_view key) {
  static constexpr std::array<std::string_view, 13> keys = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                                            "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A layer record as read. Records with a section other than 0 only shape the groups and do not
// become layers.
struct RawRecord {
  Layer layer;
  int section = 0;  // "lsct": 0 layer, 1 or 2 group folder, 3 end-of-group divider
};

// Fills the Document in file order. Single use: header_and_sections must run first, as it learns
// the version on which the later length fields depend.
class Parser {
 public:
  explicit Parser(Document& doc) : doc_(doc), b_(*doc.bytes), psb_(doc.version == 2) {}

  void header_and_sections() {
    Cursor c(b_, 0, b_.size());
    // 26 bytes is the whole fixed header: 4 + 2 + 6 + 2 + 4 + 4 + 2 + 2. The size is tested before
    // the signature is looked at.
    if (c.left() < 26 || std::string_view(b_.data(), 4) != "8BPS") throw Fail{"not a Photoshop document"};
    c.skip(4, "the header");
    doc_.version = c.u16();
    if (doc_.version != 1 && doc_.version != 2)
      throw Fail{"unsupported document version " + std::to_string(doc_.version)};
    // Replaces the value the constructor took from the still unread version, before the first
    // length that depends on it.
    psb_ = doc_.version == 2;
    c.skip(6, "the header");
    doc_.channel_count = c.u16();
    if (doc_.channel_count < 1 || doc_.channel_count > 56)
      throw Fail{"unsupported channel count " + std::to_string(doc_.channel_count)};
    // The file stores height before width.
    doc_.height = c.u32();
    doc_.width = c.u32();
    // The side limit also keeps width × height × 4 far inside 64 bits.
    const std::uint32_t max_side = psb_ ? 300000 : 30000;
    if (doc_.width < 1 || doc_.height < 1 || doc_.width > max_side || doc_.height > max_side)
      throw Fail{"unsupported document size " + std::to_string(doc_.width) + " x " + std::to_string(doc_.height)};
    doc_.depth = c.u16();
    if (doc_.depth != 1 && doc_.depth != 8 && doc_.depth != 16 && doc_.depth != 32)
      throw Fail{"unsupported bit depth " + std::to_string(doc_.depth)};
    // Accepted whatever it is; composite refuses modes it cannot convert, so such a document still
    // parses.
    doc_.color_mode = static_cast<ColorMode>(c.u16());

    // These two sections have 4-byte lengths in both formats. The inner read moves the cursor past
    // the length before skip runs.
    c.skip(c.u32("the colour mode data"), "the colour mode data");
    c.skip(c.u32("the image resources"), "the image resources");
    const std::uint64_t lm_len = c.length(psb_, "the layer and mask section");
    // Checked before lm_end is formed, so the sub-cursor and merged_offset stay inside the file.
    c.need(lm_len, "the layer and mask section");
    const std::uint64_t lm_end = c.pos + lm_len;
    if (lm_len > 0) layer_and_mask(Cursor(b_, c.pos, lm_end));
    // The merged picture follows directly. The offset may equal the file size, which composite
    // treats as no picture.
    doc_.merged_offset = lm_end;
  }

 private:
  void layer_and_mask(Cursor c) {
    // Keeps a later block from adding a second set of layers to a document that already has one.
    bool have_layer_info = false;
    if (c.left() >= (psb_ ? 8u : 4u)) {
      const std::uint64_t li_len = c.length(psb_, "the layer info");
      c.need(li_len, "the layer info");
      if (li_len > 0) {
        layer_info(Cursor(b_, c.pos, c.pos + li_len));
        have_layer_info = true;
      }
      // Moves by the stated length, not to where layer_info stopped, so padding after the channel
      // data does no harm.
      c.pos += li_len;
    }
    if (c.left() >= 4) {
      const std::uint32_t gm = c.u32();
      if (gm > c.left()) return;  // a damaged trailer: the layers are read already
      c.pos += gm;
    }
    // 16- and 32-bit documents keep their layers in a block here instead.
    while (c.left() >= 12 && is_block_signature(b_, c.pos, c.end)) {
      c.skip(4, "a block");
      const std::string key(c.bytes(4, "a block"));
      const std::uint64_t len = (psb_ && has_long_length(key)) ? c.u64("a block") : c.u32("a block");
      c.need(len, "a block");
      const std::uint64_t data = c.pos;
      if (!have_layer_info && (key == "Lr16" || key == "Lr32" || key == "Layr") && len > 0) {
        layer_info(Cursor(b_, data, data + len));
        have_layer_info = true;
      }
      c.pos = after_block(b_, data, len, c.end);
    }
  }

  void layer_info(Cursor c) {
    // The sign is a flag: -3 means three records and a merged picture whose first extra channel is
    // its transparency.
    const std::int16_t count = c.i16("the layer count");
    doc_.merged_has_alpha = count < 0;
    // Widened before negating, as 32768 does not fit in 16 bits.
    const int n = count < 0 ? -static_cast<int>(count) : count;
    std::vector<RawRecord> records;
    // 34 bytes is the smallest record: 16 for the rectangle, 2 for the channel count, 8 for
    // signature and mode, 4 for opacity to filler, 4 for the extra length. A false count thus
    // cannot reserve more than the section could hold.
    records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, c.left() / 34 + 1)));
    for (int i = 0; i < n; ++i) records.push_back(record(c));

    // Channel data follows the records: for each record, each channel in turn.
    for (auto& r : records) {
      // No offsets are stored in the file; each is the sum of the lengths before it, so this loop
      // must keep record and channel order and include the divider and folder records too.
      for (auto& ch : r.layer.channels) {
        if (ch.length > c.left()) throw Fail{"channel data runs past the end of the layer section"};
        ch.offset = c.pos;
        c.pos += ch.length;
      }
    }

    // Groups: in file order (bottom first) a divider opens a group, its
    // children follow and the folder record closes it with its properties.
    std::vector<int> open;
    // Example: divider, A, B, folder "G", C. The divider opens group 0, A and B get group 0, the
    // folder names it and closes it, and C gets -1.
    for (auto& r : records) {
      const int parent = open.empty() ? -1 : open.back();
      if (r.section == 3) {
        // Visible and opaque until its folder record arrives. Groups are only appended, so indexes
        // held by layers and child groups stay valid, and a parent's index is always below its
        // child's.
        doc_.groups.push_back(Group{{}, false, 255, parent});
        open.push_back(static_cast<int>(doc_.groups.size()) - 1);
      } else if (r.section == 1 || r.section == 2) {
        int g;
        if (!open.empty()) {
          g = open.back();
          open.pop_back();
        } else {
          // A folder without a divider: it becomes an empty top-level group, and no layer is put
          // into it.
          doc_.groups.push_back(Group{{}, false, 255, -1});
          g = static_cast<int>(doc_.groups.size()) - 1;
        }
        doc_.groups[g].name = r.layer.name;
        doc_.groups[g].hidden = r.layer.hidden;
        doc_.groups[g].opacity = r.layer.opacity;
      } else {
        r.layer.group = parent;
        doc_.layers.push_back(std::move(r.layer));
      }
    }
  }

  // Reads one record and leaves `c` at the next. Everything after the fixed fields is read through
  // `e`, a cursor over the extra data alone, so padding or odd blocks there cannot misplace the
  // next record.
  RawRecord record(Cursor& c) {
    RawRecord r;
    Layer& l = r.layer;
    l.rect.top = c.i32("a layer record");
    l.rect.left = c.i32("a layer record");
    l.rect.bottom = c.i32("a layer record");
    l.rect.right = c.i32("a layer record");
    const std::uint16_t nch = c.u16("a layer record");
    if (nch > 56) throw Fail{"a layer has " + std::to_string(nch) + " channels"};
    for (int i = 0; i < nch; ++i) {
      ChannelRef ch;
      ch.id = c.i16("a layer record");
      ch.length = c.length(psb_, "a layer record");
      l.channels.push_back(ch);
    }
    // Also a check on alignment: a misread channel list would make this signature fail.
    if (c.bytes(4, "a layer record") != "8BIM") throw Fail{"a layer record has no blend mode signature"};
    l.blend_mode = std::string(c.bytes(4, "a layer record"));
    l.opacity = c.u8("a layer record");
    l.clipped = c.u8("a layer record") != 0;
    const std::uint8_t flags = c.u8("a layer record");
    l.hidden = (flags & 0x02) != 0;
    c.skip(1, "a layer record");
    const std::uint32_t extra_len = c.u32("a layer record");
    c.need(extra_len, "a layer record");
    Cursor e(b_, c.pos, c.pos + extra_len);
    c.pos += extra_len;

    const std::uint32_t mask_len = e.u32("a layer mask");
    e.need(mask_len, "a layer mask");
    // 18 bytes are four 4-byte sides, the default colour and the flags. A length of 0 means the
    // layer has no mask; any further mask fields are skipped below.
    if (mask_len >= 18) {
      Cursor m(b_, e.pos, e.pos + mask_len);
      Layer::Mask mask;
      mask.rect.top = m.i32();
      mask.rect.left = m.i32();
      mask.rect.bottom = m.i32();
      mask.rect.right = m.i32();
      mask.default_color = m.u8();
      mask.disabled = (m.u8() & 0x02) != 0;
      l.mask = mask;
    }
    e.pos += mask_len;
    e.skip(e.u32("the blending ranges"), "the blending ranges");
    const std::uint8_t name_len = e.u8("a layer name");
    const std::string_view pascal = e.bytes(name_len, "a layer name");
    // A first value only: a "luni" block further on replaces it with the Unicode name.
    l.name = utf8_lossy(pascal);
    // The name is padded to a multiple of four bytes (length byte included),
    // though some writers pad less; the blocks start at the next signature.
    const std::uint64_t name_start = e.pos - name_len - 1;
    e.pos = after_block(b_, name_start, std::uint64_t{name_len} + 1, e.end);

    while (e.left() >= 12 && is_block_signature(b_, e.pos, e.end)) {
      e.skip(4, "a layer block");
      const std::string key(e.bytes(4, "a layer block"));
      const std::uint64_t len = (psb_ && has_long_length(key)) ? e.u64("a layer block") : e.u32("a layer block");
      e.need(len, "a layer block");
      const std::uint64_t data = e.pos;
      Cursor d(b_, data, data + len);
      if (key == "luni" && len >= 4) {
        const std::uint64_t units = d.u32();
        // The stated count of UTF-16 units is cut to what the block holds, so a wrong count
        // shortens the name instead of failing the document.
        const std::uint64_t have = std::min<std::uint64_t>(units, d.left() / 2);
        std::string name = utf16be_to_utf8(d.bytes(have * 2, "a Unicode name"));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        l.name = std::move(name);
      } else if ((key == "lsct" || key == "lsdk") && len >= 4) {
        const std::uint32_t type = d.u32();
        // Other types leave section at 0, and the record is treated as an ordinary layer.
        if (type <= 3) r.section = static_cast<int>(type);
      } else if (key == "TySh") {
        // Kept as raw bytes; nothing here interprets them.
        l.type_tool = std::string(b_.data() + data, static_cast<std::size_t>(len));
      } else if (key == "iOpa" && len >= 1) {
        l.fill_opacity = d.u8();
      }
      e.pos = after_block(b_, data, len, e.end);
    }
    return r;
  }

  Document& doc_;
  const std::string& b_;
  bool psb_;
};

// ---- channel decoding -------------------------------------------------------

// Inflates exactly `want` bytes of a zlib stream.
void inflate_exact(std::string_view in, std::uint8_t* out, std::uint64_t want) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Fail{"zlib could not start"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(in.size(), UINT32_MAX));
  std::uint64_t done = 0;
  int rc = Z_OK;
  while (done < want) {
    // zlib counts in 32 bits, so larger outputs are asked for in pieces.
    const std::uint64_t chunk = std::min<std::uint64_t>(want - done, UINT32_MAX);
    z.next_out = out + done;
    z.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    // Counted before rc is looked at, so bytes written by a last, failing call are included.
    done += chunk - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    if (z.avail_out != 0 && z.avail_in == 0) break;  // no more input
  }
  // Comes before the throw, so zlib's state is freed on both paths. Output beyond `want` is not
  // asked for and is no error.
  inflateEnd(&z);
  if (done < want) throw Fail{"ZIP channel data is damaged or short"};
}

// PackBits: a count byte n then n+1 literal bytes (n < 128) or one byte
// repeated 257-n times (n > 128); 128 is a no-op. A row that decodes short is
// padded with zeros; bytes past the row's end are dropped.
void unpack_row(std::string_view in, std::uint8_t* out, std::uint64_t width) {
  // Writes only what decodes; the zero padding exists because the caller clears the buffer
  // beforehand.
  std::size_t i = 0;
  std::uint64_t o = 0;
  while (i < in.size() && o < width) {
    // Read as signed, the count byte 0xFE is -2 and gives 1 - (-2) = 3 copies, the same as 257 -
    // 254.
    const int n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      // Two limits: count is cut to the input that is left, copy also to the room in the row.
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n) + 1, in.size() - i);
      const std::uint64_t copy = std::min<std::uint64_t>(count, width - o);
      std::memcpy(out + o, in.data() + i, static_cast<std::size_t>(copy));
      o += copy;
      i += count;
    } else if (n != -128) {
      if (i >= in.size()) break;
      const std::uint8_t v = static_cast<std::uint8_t>(in[i++]);
      const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(1 - n), width - o);
      std::memset(out + o, v, static_cast<std::size_t>(count));
      o += count;
    }
  }
}

// Decoded planes in stored order, all of the same size.
struct PlaneSet {
  std::uint64_t width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> planes;  // 8-bit samples, rows of `width`
};

// Decodes the first `nplanes` of `stored` planes of w × h samples kept one
// after the other under one compression word (a layer channel has one
// plane, the merged picture all of the document's channels) and reduces them
// to 8 bits. The data present is checked before anything is allocated: no
// compression turns a few bytes into a huge plane.
PlaneSet decode_planes(const std::string& b, std::uint64_t offset, std::uint64_t length, std::uint64_t w,
                       std::uint64_t h, std::uint64_t stored, std::uint64_t nplanes, int depth, bool psb) {
  PlaneSet ps;
  ps.width = w;
  ps.height = h;
  // offset + length must lie inside the file; parse has checked this for layer channels, and
  // composite takes the rest of the file for the merged picture.
  Cursor c(b, offset, offset + length);
  const std::uint16_t compression = c.u16("channel data");
  if (depth != 8 && depth != 16 && depth != 32) throw Fail{"unsupported bit depth " + std::to_string(depth)};
  const std::uint64_t bps = static_cast<std::uint64_t>(depth) / 8;
  const std::uint64_t row_bytes = w * bps;
  const std::uint64_t plane_bytes = row_bytes * h;
  const std::uint64_t want = plane_bytes * nplanes;
  std::vector<std::uint8_t> raw;

  switch (compression) {
    case 0: {
      const auto data = c.bytes(want, "raw channel data");
      raw.assign(data.begin(), data.end());
      break;
    }
    case 1: {
      // The table lists the rows of all stored planes before any data, so it must be read whole
      // even when fewer planes are wanted. With 4 stored, 3 wanted and a height of 100, 400 counts
      // are read and 300 rows decoded.
      const std::uint64_t rows = h * stored;
      const std::uint64_t count_size = psb ? 4 : 2;
      c.need(rows * count_size, "RLE row lengths");
      std::vector<std::uint64_t> counts(static_cast<std::size_t>(rows));
      std::uint64_t wanted_total = 0;
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t n = psb ? c.u32() : c.u16();
        counts[static_cast<std::size_t>(r)] = n;
        if (r < h * nplanes) wanted_total += n;
      }
      c.need(wanted_total, "RLE channel data");
      // Two bytes of PackBits give at most 128 bytes.
      if (wanted_total * 64 < want) throw Fail{"RLE channel data is short"};
      raw.assign(static_cast<std::size_t>(want), 0);
      for (std::uint64_t r = 0; r < h * nplanes; ++r) {
        // Each row starts where its count says, however much unpack_row used, so one damaged row
        // does not shift the following ones.
        const auto row = c.bytes(counts[static_cast<std::size_t>(r)], "RLE channel data");
        unpack_row(row, raw.data() + r * row_bytes, row_bytes);
      }
      break;
    }
    case 2:
    case 3: {
      const auto data = c.bytes(c.left(), "ZIP channel data");
      // zlib's largest ratio is about 1032 to 1.
      if (data.size() * 1040 + 64 < want) throw Fail{"ZIP channel data is damaged or short"};
      raw.assign(static_cast<std::size_t>(want), 0);
      inflate_exact(data, raw.data(), raw.size());
      if (compression == 3) {
        // Prediction: each sample holds the difference to the one on its left.
        for (std::uint64_t r = 0; r < h * nplanes; ++r) {
          std::uint8_t* row = raw.data() + r * row_bytes;
          if (depth == 8) {
            // Starts at 1 because the first sample is stored whole. The sum wraps at 256 on
            // purpose: 250 followed by a difference of 10 gives 4.
            for (std::uint64_t x = 1; x < w; ++x) row[x] = static_cast<std::uint8_t>(row[x] + row[x - 1]);
          } else if (depth == 16) {
            // Holds the decoded left neighbour, not its stored difference. Samples are big-endian
            // and are written back that way for the reduction below.
            std::uint16_t prev = 0;
            for (std::uint64_t x = 0; x < w; ++x) {
              std::uint16_t v = static_cast<std::uint16_t>((row[2 * x] << 8) | row[2 * x + 1]);
              if (x > 0) v = static_cast<std::uint16_t>(v + prev);
              row[2 * x] = static_cast<std::uint8_t>(v >> 8);
              row[2 * x + 1] = static_cast<std::uint8_t>(v);
              prev = v;
            }
          } else {
            // 32-bit: the bytes of the row are split into four planes (all
            // first bytes, then all second bytes, ...) and differenced as bytes.
            for (std::uint64_t x = 1; x < row_bytes; ++x) row[x] = static_cast<std::uint8_t>(row[x] + row[x - 1]);
            // The copy is needed because interleaving in place would overwrite bytes not yet read.
            // With w = 3, the four bytes of sample 1 come from positions 1, 4, 7 and 10.
            std::vector<std::uint8_t> tmp(row, row + row_bytes);
            for (std::uint64_t x = 0; x < w; ++x)
              for (int k = 0; k < 4; ++k) row[4 * x + k] = tmp[k * w + x];
          }
        }
      }
      break;
    }
    default:
      throw Fail{"unknown channel compression " + std::to_string(compression)};
  }

  const std::uint64_t samples = w * h;
  for (std::uint64_t p = 0; p < nplanes; ++p) {
    const std::uint8_t* src = raw.data() + p * plane_bytes;
    if (depth == 8) {
      ps.planes.emplace_back(src, src + samples);
      continue;
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(samples));
    for (std::uint64_t i = 0; i < samples; ++i) {
      if (depth == 16) {
        const unsigned v = (src[2 * i] << 8) | src[2 * i + 1];
        // Rounds to nearest, since 65535 = 255 × 257: 65535 gives 255 and 32768 gives 128.
        out[i] = static_cast<std::uint8_t>((v + 128) / 257);
      } else {
        const std::uint32_t bits = (std::uint32_t{src[4 * i]} << 24) | (std::uint32_t{src[4 * i + 1]} << 16) |
                                   (std::uint32_t{src[4 * i + 2]} << 8) | src[4 * i + 3];
        float f;
        // Copies the bit pattern into the float; building it by shifts made it independent of the
        // host's byte order.
        std::memcpy(&f, &bits, 4);
        if (!(f > 0.0f)) f = 0.0f;  // also NaN
        if (f > 1.0f) f = 1.0f;
        out[i] = static_cast<std::uint8_t>(std::lround(f * 255.0f));
      }
    }
    ps.planes.push_back(std::move(out));
  }
  return ps;
}

// 0 marks a mode that cannot be composited. composite refuses it up front, so the default case of
// to_rgb only meets RGB.
int colour_channel_count(ColorMode m) {
  switch (m) {
    case ColorMode::Grayscale: return 1;
    case ColorMode::Rgb: return 3;
    case ColorMode::Cmyk: return 4;
    default: return 0;
  }
}

// Colour channels (0..1 each) of one sample.
struct Rgb {
  float r, g, b;
};
// `planes` must hold as many planes as colour_channel_count gives for the mode, each with more
// than `i` samples.
Rgb to_rgb(ColorMode mode, const std::uint8_t* const* planes, std::size_t i) {
  constexpr float k = 1.0f / 255.0f;
  switch (mode) {
    case ColorMode::Grayscale: {
      const float v = planes[0][i] * k;
      return {v, v, v};
    }
    case ColorMode::Cmyk: {
      // Stored inverted: 255 is no ink.
      const float key = planes[3][i] * k;
      // Each colour is scaled by the black plane: cyan plane 255 with black plane 128 gives a red
      // of about 0.5.
      return {planes[0][i] * k * key, planes[1][i] * k * key, planes[2][i] * k * key};
    }
    default:
      return {planes[0][i] * k, planes[1][i] * k, planes[2][i] * k};
  }
}

// Separable blend modes; anything else composites as normal.
float blend(const std::string& mode, float cb, float cs) {
  // cb is the backdrop and cs the layer, both 0 to 1 and not multiplied by alpha. "over" and
  // "hLit" share a formula but choose the branch by backdrop and by layer respectively.
  if (mode == "mul ") return cb * cs;
  if (mode == "scrn") return cb + cs - cb * cs;
  if (mode == "dark") return std::min(cb, cs);
  if (mode == "lite") return std::max(cb, cs);
  if (mode == "lddg") return std::min(1.0f, cb + cs);
  if (mode == "lbrn") return std::max(0.0f, cb + cs - 1.0f);
  if (mode == "diff") return std::fabs(cb - cs);
  if (mode == "over") return cb <= 0.5f ? 2 * cb * cs : 1 - 2 * (1 - cb) * (1 - cs);
  if (mode == "hLit") return cs <= 0.5f ? 2 * cb * cs : 1 - 2 * (1 - cb) * (1 - cs);
  return cs;
}

// Turns the canvas, whose colours are multiplied by alpha, into straight RGBA: colour 0.25 at
// alpha 0.5 becomes 128 at alpha 128. Where alpha is 0 the colour is black, which avoids dividing
// by zero.
std::vector<std::uint8_t> to_rgba8(const std::vector<float>& canvas) {
  std::vector<std::uint8_t> out(canvas.size());
  for (std::size_t p = 0; p < canvas.size(); p += 4) {
    const float a = std::clamp(canvas[p + 3], 0.0f, 1.0f);
    out[p + 3] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
    for (int k = 0; k < 3; ++k) {
      const float c = a > 0 ? std::clamp(canvas[p + k] / a, 0.0f, 1.0f) : 0.0f;
      out[p + k] = static_cast<std::uint8_t>(std::lround(c * 255.0f));
    }
  }
  return out;
}

// Widened to 64 bits first, as the difference of two 32-bit sides can overflow. Empty and inverted
// ranges give 0.
std::uint64_t extent(std::int32_t lo, std::int32_t hi) {
  return hi > lo ? static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) : 0;
}

// composite asks for ids 0 and up for colours, -1 for transparency and -2 for the mask. The first
// match wins; the pointer goes into the layer.
const ChannelRef* find_channel(const Layer& l, int id) {
  for (const auto& ch : l.channels)
    if (ch.id == id) return &ch;
  return nullptr;
}

}  // namespace

Expected<Document> parse(std::string bytes) {
  Document doc;
  // Shared and const, so copies of the Document use the same bytes and the stored offsets stay
  // valid.
  doc.bytes = std::make_shared<const std::string>(std::move(bytes));
  try {
    Parser(doc).header_and_sections();
  } catch (const Fail& f) {
    return Unexpected{f.text};
  } catch (const std::bad_alloc&) {
    return Unexpected{"out of memory"};
  }
  return doc;
}

Expected<std::vector<std::uint8_t>> composite(const Document& doc, const LayerFilter& include, const Limits& limits) {
  try {
    const std::uint64_t W = doc.width, H = doc.height;
    // Tested before anything of that size is allocated.
    if (W * H > limits.max_pixels)
      throw Fail{"the document is too large to composite (" + std::to_string(W) + " x " + std::to_string(H) + ")"};
    const int ncolour = colour_channel_count(doc.color_mode);
    if (ncolour == 0) throw Fail{"unsupported colour mode " + std::to_string(static_cast<int>(doc.color_mode))};
    if (doc.depth == 1) throw Fail{"unsupported bit depth 1"};
    const bool psb = doc.version == 2;
    const std::string& b = *doc.bytes;

    if (doc.layers.empty()) {
      // The flattened picture the document carries for readers without layers.
      std::vector<std::uint8_t> out(static_cast<std::size_t>(W * H * 4), 0);
      // No room even for the compression word: the answer is a fully transparent picture, not an
      // error.
      if (doc.merged_offset + 2 > b.size()) return out;
      if (doc.channel_count < ncolour) throw Fail{"the document has too few channels"};
      const bool alpha = doc.merged_has_alpha && doc.channel_count > ncolour;
      // All channels count as stored, since the row table covers them, but only the colours and,
      // if present, the transparency right after them are decoded.
      const auto ps = decode_planes(b, doc.merged_offset, b.size() - doc.merged_offset, W, H, doc.channel_count,
                                    alpha ? ncolour + 1 : ncolour, doc.depth, psb);
      std::vector<const std::uint8_t*> planes;
      for (const auto& p : ps.planes) planes.push_back(p.data());
      for (std::size_t i = 0; i < W * H; ++i) {
        const Rgb c = to_rgb(doc.color_mode, planes.data(), i);
        out[4 * i] = static_cast<std::uint8_t>(std::lround(c.r * 255));
        out[4 * i + 1] = static_cast<std::uint8_t>(std::lround(c.g * 255));
        out[4 * i + 2] = static_cast<std::uint8_t>(std::lround(c.b * 255));
        // The colours are written as stored, without dividing by alpha.
        out[4 * i + 3] = alpha ? planes[ncolour][i] : 255;
      }
      return out;
    }

    // RGBA with colours multiplied by alpha, starting transparent; to_rgba8 divides again at the
    // end.
    std::vector<float> canvas(static_cast<std::size_t>(W * H * 4), 0.0f);
    // Coverage of the current clipping base, kept only while layers clipped
    // to it follow.
    std::vector<std::uint8_t> base_cover;
    // Starts false, so clipped layers at the very bottom, which have no base, are not drawn.
    bool base_drawn = false;

    for (std::size_t li = 0; li < doc.layers.size(); ++li) {
      const Layer& l = doc.layers[li];
      const bool next_clipped = li + 1 < doc.layers.size() && doc.layers[li + 1].clipped;

      bool visible = !l.hidden;
      // Layer, fill and group opacities multiply: layer 128, fill 255 and one group at 128 give
      // about 0.25. Groups are not composited on their own; their opacity and hidden flag simply
      // apply to each member.
      float opacity = l.opacity / 255.0f * (l.fill_opacity / 255.0f);
      // Ends because each parent index is smaller than the one before it, down to -1.
      for (int g = l.group; g >= 0 && g < static_cast<int>(doc.groups.size()); g = doc.groups[g].parent) {
        if (doc.groups[g].hidden) visible = false;
        opacity *= doc.groups[g].opacity / 255.0f;
      }
      // `include` is asked only about layers that are visible. base_drawn changes only at
      // unclipped layers, so a run of clipped layers shares one base and vanishes with it.
      const bool drawn = visible && include(l) && (!l.clipped || base_drawn);
      if (!l.clipped) {
        base_drawn = drawn;
        // Cleared before the early exits below: where the base has no pixels, or an empty
        // rectangle, the layers clipped to it show nothing.
        if (next_clipped) base_cover.assign(static_cast<std::size_t>(W * H), 0);
      }
      if (!drawn) continue;

      const std::uint64_t lw = extent(l.rect.left, l.rect.right);
      const std::uint64_t lh = extent(l.rect.top, l.rect.bottom);
      if (lw == 0 || lh == 0) continue;
      // Dividing avoids the overflow that lw * lh could have; lh is not 0 here.
      if (lw > limits.max_pixels / lh) throw Fail{"a layer is too large (" + std::to_string(lw) + " x " +
                                                  std::to_string(lh) + ")"};

      // Empty when the channel is missing or too short for its compression word. Each use gives
      // that its own meaning: colour samples become 0, missing transparency means opaque, and a
      // missing mask leaves the default colour.
      const auto channel_plane = [&](int id, std::uint64_t w, std::uint64_t h) -> std::vector<std::uint8_t> {
        const ChannelRef* ch = find_channel(l, id);
        if (!ch || ch->length < 2) return {};
        auto ps = decode_planes(b, ch->offset, ch->length, w, h, 1, 1, doc.depth, psb);
        return std::move(ps.planes[0]);
      };
      std::vector<std::vector<std::uint8_t>> colour(static_cast<std::size_t>(ncolour));
      std::vector<const std::uint8_t*> planes(static_cast<std::size_t>(ncolour));
      for (int k = 0; k < ncolour; ++k) {
        colour[k] = channel_plane(k, lw, lh);
        if (colour[k].empty()) colour[k].assign(static_cast<std::size_t>(lw * lh), 0);
        planes[k] = colour[k].data();
      }
      const auto alpha = channel_plane(-1, lw, lh);

      std::vector<std::uint8_t> mask;
      std::uint64_t mw = 0, mh = 0;
      const bool use_mask = l.mask && !l.mask->disabled;
      if (use_mask) {
        mw = extent(l.mask->rect.left, l.mask->rect.right);
        mh = extent(l.mask->rect.top, l.mask->rect.bottom);
        if (mw && mh && mw > limits.max_pixels / mh) throw Fail{"a layer mask is too large"};
        if (mw && mh) mask = channel_plane(-2, mw, mh);
      }

      // The part of the layer that lies on the canvas. With left -10, right 50 and W 40, x runs
      // from 0 to 39 while `i` reads layer columns 10 to 49.
      const std::int64_t x0 = std::max<std::int64_t>(0, l.rect.left), x1 = std::min<std::int64_t>(W, l.rect.right);
      const std::int64_t y0 = std::max<std::int64_t>(0, l.rect.top), y1 = std::min<std::int64_t>(H, l.rect.bottom);
      // A shortcut past blend(); unknown modes give the same result through its last line.
      const bool normal = l.blend_mode == "norm" || l.blend_mode == "pass" || l.blend_mode == "diss";
      for (std::int64_t y = y0; y < y1; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
          const std::size_t i = static_cast<std::size_t>((y - l.rect.top) * static_cast<std::int64_t>(lw) +
                                                         (x - l.rect.left));
          float cover = alpha.empty() ? 1.0f : alpha[i] / 255.0f;
          if (use_mask) {
            // Applies outside the mask's rectangle, and everywhere when the mask has no pixels.
            std::uint8_t m = l.mask->default_color;
            if (!mask.empty() && y >= l.mask->rect.top && y < l.mask->rect.bottom && x >= l.mask->rect.left &&
                x < l.mask->rect.right)
              m = mask[static_cast<std::size_t>((y - l.mask->rect.top) * static_cast<std::int64_t>(mw) +
                                                (x - l.mask->rect.left))];
            cover *= m / 255.0f;
          }
          const std::size_t p = static_cast<std::size_t>(y * static_cast<std::int64_t>(W) + x);
          // Stored before opacity is applied and before the skip below, so a faint base does not
          // weaken the layers clipped to it.
          if (!l.clipped && next_clipped) base_cover[p] = static_cast<std::uint8_t>(std::lround(cover * 255));
          if (l.clipped) cover *= base_cover[p] / 255.0f;
          const float as = cover * opacity;
          if (as <= 0.0f) continue;
          const Rgb cs = to_rgb(doc.color_mode, planes.data(), i);
          float* d = &canvas[p * 4];
          const float ab = d[3];
          const float src[3] = {cs.r, cs.g, cs.b};
          for (int k = 0; k < 3; ++k) {
            if (normal || ab <= 0.0f) {
              // Normal painting; also used on an empty backdrop, where there is nothing to blend
              // with and ab could not be divided by.
              d[k] = as * src[k] + (1 - as) * d[k];
            } else {
              // Back to straight colour, as blend() expects; the clamp absorbs rounding.
              const float cb = std::clamp(d[k] / ab, 0.0f, 1.0f);
              // Three shares: the layer alone where the backdrop is missing, the blended colour
              // where both are, and the old canvas. Multiplying 0.5 onto an opaque 0.8 with as 0.5
              // gives 0 + 0.5 × 0.4 + 0.5 × 0.8 = 0.6.
              d[k] = as * (1 - ab) * src[k] + as * ab * blend(l.blend_mode, cb, src[k]) + (1 - as) * d[k];
            }
          }
          // Written after the colours, which need the old alpha: 0.5 over 0.5 gives 0.75.
          d[3] = as + ab * (1 - as);
        }
      }
    }
    return to_rgba8(canvas);
  } catch (const Fail& f) {
    return Unexpected{f.text};
  } catch (const std::bad_alloc&) {
    return Unexpected{"out of memory"};
  }
}

}  // namespace zx::psd

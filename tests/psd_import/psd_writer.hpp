// A small Photoshop document writer for tests, written from the published
// file format independently of the reader: layer records with their blocks
// (Unicode names, section dividers, type-tool data, fill opacity, masks),
// channels in raw, RLE and ZIP form (with and without prediction), 8-, 16-
// and 32-bit samples, the large document form, and the flattened picture.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zx::test::psdw {

// Turns plain structs into the bytes of a Photoshop document, held in a std::string. A caller
// fills Document with Layer and Channel values, and write() produces the header, the layer section
// and the flattened picture in that order. Every length stands before its content, so inner parts
// are built in strings of their own and appended once their size is known. Text layers take a
// second path: engine_data() renders an Engine as text, type_tool() wraps it, and the result goes
// into Layer::type_tool. The functions share no state; the enum's values are themselves the
// compression words written to the output.
enum Compression : std::uint16_t { Raw = 0, Rle = 1, Zip = 2, ZipPredicted = 3 };

struct Channel {
  std::int16_t id = 0;                // 0.. colour, -1 transparency, -2 user mask
  // For a user mask (id -2) on a layer with a mask, the mask's rectangle sets the expected size
  // instead of the layer's. Another size makes encode_planes() throw.
  std::vector<std::uint8_t> samples;  // width × height samples of `depth` bits, big-endian
  Compression compression = Raw;
};

struct Layer {
  // Keep this to 255 bytes: write() stores the length in one byte but appends the whole text.
  std::string name;                    // the record's own (Pascal) name, as bytes
  std::optional<std::u16string> unicode_name;  // a "luni" block
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::uint8_t opacity = 255;
  // Must be exactly four bytes, since it is appended without a length and the fields after it
  // depend on the position.
  std::string blend = "norm";
  bool clipped = false;
  bool hidden = false;
  // A negative value leaves the block out.
  int section = -1;  // an "lsct" block with this type (1 folder, 3 divider)
  std::optional<std::string> type_tool;  // a "TySh" block with this content
  std::optional<std::uint8_t> fill_opacity;
  struct Mask {
    std::int32_t top, left, bottom, right;
    std::uint8_t default_color = 0;
    bool disabled = false;
  };
  std::optional<Mask> mask;
  std::vector<Channel> channels;
  // Used as a divisor in write(), so it must not be zero.
  int name_padding = 4;  // some writers pad the name to 2
};

struct Document {
  std::uint16_t version = 1;  // 2: the large document form
  std::uint32_t width = 1, height = 1;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;  // RGB
  // Number of planes expected in `merged`. Layers carry their own channel counts and do not depend
  // on it.
  std::uint16_t channels = 4;
  std::vector<Layer> layers;
  bool negative_layer_count = true;
  bool layers_in_block = false;  // in an "Lr16"/"Lr32" block, as 16- and 32-bit documents do
  // The flattened picture: all channels' planes one after the other.
  std::vector<std::uint8_t> merged;
  // Used when `merged` is not empty; with an empty picture not even the compression word is
  // written.
  Compression merged_compression = Raw;
};

// Text-engine data as Photoshop writes it, with each part optional.
struct Engine {
  // The optional strings are inserted verbatim, so tests can pass malformed numbers such as "--5";
  // resetting one drops its key altogether.
  std::optional<std::string> font_size = "24.0";               // text after "/FontSize "
  std::optional<std::string> fill_values = "1.0 0.0 0.0 0.0";  // between "/Values [" and "]"
  std::optional<std::string> font = "0";                        // text after "/Font "
  std::vector<std::string> font_names = {"Arial"};              // written as UTF-16 with FE FF
  std::vector<std::string> raw_font_names;                      // written as given between the parentheses
  std::optional<std::string> justification = "0";
  bool paragraph_run = true;
  std::optional<std::string> shape_type = "0";
  bool style_sheet_set = true;  // the document's style sheets (with a font size of their own)
};

namespace detail {

// Appends the low `bytes` bytes of v, most significant first: put(o, 0x1234, 2) adds 12 34. Higher
// bits are dropped, and signed fields are cast to an unsigned type of their own width, so -1 as a
// channel id becomes FF FF.
inline void put(std::string& o, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Copies the bit pattern into an integer so that the byte order comes from put() and not from the
// host: 1.0 becomes 3F F0 followed by six zero bytes.
inline void put_double(std::string& o, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put(o, bits, 8);
}
inline void put_length(std::string& o, std::uint64_t v, bool large) { put(o, v, large ? 8 : 4); }

// PackBits of one row: runs of three or more equal bytes repeat, the rest are literals.
inline std::string packbits(const std::uint8_t* p, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    if (run >= 3) {
      // The control byte is 1 - run, from -2 for three bytes to -127 for the cap of 128; -128 is
      // never produced.
      out.push_back(static_cast<char>(1 - static_cast<int>(run)));
      out.push_back(static_cast<char>(p[i]));
      i += run;
      continue;
    }
    std::size_t lit = 0;
    while (i + lit < n && lit < 128) {
      // Ends the literals where three equal bytes begin, leaving them to the next pass as a run.
      // This cannot happen at lit == 0, since the run test above has just failed there, so lit is
      // at least 1 and the outer loop advances.
      if (i + lit + 2 < n && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]) break;
      ++lit;
    }
    out.push_back(static_cast<char>(lit - 1));
    out.append(reinterpret_cast<const char*>(p + i), lit);
    i += lit;
  }
  return out;
}

inline std::string deflate(const std::vector<std::uint8_t>& in) {
  // compressBound() gives the worst-case size, so the buffer is large enough up front. compress2()
  // then replaces `size` with the real length, to which the string is cut.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

// Horizontal differencing of each row, as the ZIP-with-prediction form stores it.
inline std::vector<std::uint8_t> predict(std::vector<std::uint8_t> s, std::uint32_t w, std::uint32_t h, int depth,
                                         std::uint64_t planes = 1) {
  const std::size_t bps = depth / 8, row = std::size_t{w} * bps;
  // Differences start afresh on each row, so the first sample of a row in 8- and 16-bit data keeps
  // its value.
  for (std::size_t r = 0; r < std::size_t{h} * planes; ++r) {
    std::uint8_t* p = s.data() + r * row;
    if (depth == 8) {
      // Goes from right to left so that p[x - 1] is still the original sample when it is
      // subtracted: 10 12 15 becomes 10 2 3. Results wrap modulo 256.
      for (std::size_t x = w; x-- > 1;) p[x] = static_cast<std::uint8_t>(p[x] - p[x - 1]);
    } else if (depth == 16) {
      for (std::size_t x = w; x-- > 1;) {
        // Subtracts whole 16-bit samples, not single bytes, so a borrow carries into the high
        // byte: 0100 followed by 00FF stores the difference FFFF.
        const unsigned cur = (p[2 * x] << 8) | p[2 * x + 1], prev = (p[2 * x - 2] << 8) | p[2 * x - 1];
        const unsigned d = (cur - prev) & 0xFFFF;
        p[2 * x] = static_cast<std::uint8_t>(d >> 8);
        p[2 * x + 1] = static_cast<std::uint8_t>(d);
      }
    } else {
      // Any depth other than 8 or 16 is treated as four-byte samples. The row is regrouped into
      // all first bytes, then all second bytes and so on, and differenced as one byte sequence,
      // across the group borders too. Two samples of 3F800000 regroup to 3F 3F 80 80 00 00 00 00
      // and end as 3F 00 41 00 80 00 00 00.
      std::vector<std::uint8_t> planar(row);
      for (std::size_t x = 0; x < w; ++x)
        for (int k = 0; k < 4; ++k) planar[k * w + x] = p[4 * x + k];
      for (std::size_t x = row; x-- > 1;) planar[x] = static_cast<std::uint8_t>(planar[x] - planar[x - 1]);
      std::memcpy(p, planar.data(), row);
    }
  }
  return s;
}

}  // namespace detail

// Compression word and data of `planes` planes stored together.
inline std::string encode_planes(const std::vector<std::uint8_t>& samples, std::uint32_t w, std::uint32_t h,
                                 int depth, Compression c, bool large, std::uint64_t planes) {
  std::string o;
  detail::put(o, c, 2);
  const std::size_t row = std::size_t{w} * (depth / 8);
  // The row loops below index by w, h and planes without further checks, so a wrong size has to
  // stop here.
  if (samples.size() != row * h * planes) throw std::runtime_error("sample count does not match the plane size");
  switch (c) {
    case Raw:
      o.append(samples.begin(), samples.end());
      break;
    case Rle: {
      std::string data;
      std::vector<std::size_t> lengths;
      // The row lengths of all planes come before any packed data, so the rows are collected apart
      // until every length is known.
      for (std::size_t r = 0; r < std::size_t{h} * planes; ++r) {
        const std::string packed = detail::packbits(samples.data() + r * row, row);
        lengths.push_back(packed.size());
        data += packed;
      }
      for (auto n : lengths) detail::put(o, n, large ? 4 : 2);
      o += data;
      break;
    }
    case Zip:
      o += detail::deflate(samples);
      break;
    case ZipPredicted:
      // predict() takes its argument by value, so the caller's samples stay unchanged.
      o += detail::deflate(detail::predict(samples, w, h, depth, planes));
      break;
  }
  return o;
}

// Each layer channel is encoded separately and so carries its own compression word, unlike the
// flattened picture, whose planes share one.
inline std::string encode_plane(const std::vector<std::uint8_t>& samples, std::uint32_t w, std::uint32_t h, int depth,
                                Compression c, bool large) {
  return encode_planes(samples, w, h, depth, c, large, 1);
}

// Builds the layer info first, wraps it in the layer section, then appends the picture. Throws
// std::runtime_error when a channel or the picture has the wrong number of samples for its size
// and depth.
inline std::string write(const Document& doc) {
  using detail::put;
  const bool large = doc.version == 2;
  std::string o = "8BPS";
  put(o, doc.version, 2);
  o.append(6, '\0');
  put(o, doc.channels, 2);
  put(o, doc.height, 4);
  put(o, doc.width, 4);
  put(o, doc.depth, 2);
  put(o, doc.mode, 2);
  put(o, 0, 4);  // colour mode data
  put(o, 0, 4);  // image resources

  std::string info;  // layer info content
  if (!doc.layers.empty()) {
    const int n = static_cast<int>(doc.layers.size());
    // The sign is kept in two's complement: three layers with the negative form give FFFD.
    put(info, static_cast<std::uint16_t>(doc.negative_layer_count ? -n : n), 2);
    // The channel data follows the records of all layers, yet each record holds its channels'
    // lengths, so everything is encoded here first and appended after the loop.
    std::vector<std::vector<std::string>> data;
    for (const auto& l : doc.layers) {
      std::vector<std::string> chans;
      for (const auto& ch : l.channels) {
        // Keep right >= left and bottom >= top: a negative extent turns into a huge unsigned one.
        std::uint32_t w = static_cast<std::uint32_t>(l.right - l.left), h = static_cast<std::uint32_t>(l.bottom - l.top);
        if (ch.id == -2 && l.mask) {
          w = static_cast<std::uint32_t>(l.mask->right - l.mask->left);
          h = static_cast<std::uint32_t>(l.mask->bottom - l.mask->top);
        }
        chans.push_back(encode_plane(ch.samples, w, h, doc.depth, ch.compression, large));
      }
      data.push_back(chans);

      put(info, static_cast<std::uint32_t>(l.top), 4);
      put(info, static_cast<std::uint32_t>(l.left), 4);
      put(info, static_cast<std::uint32_t>(l.bottom), 4);
      put(info, static_cast<std::uint32_t>(l.right), 4);
      put(info, l.channels.size(), 2);
      for (std::size_t i = 0; i < l.channels.size(); ++i) {
        put(info, static_cast<std::uint16_t>(l.channels[i].id), 2);
        // The length includes the two-byte compression word: a raw 2 × 2 channel of 8 bits counts
        // 6.
        detail::put_length(info, chans[i].size(), large);
      }
      info += "8BIM";
      info += l.blend;
      put(info, l.opacity, 1);
      put(info, l.clipped ? 1 : 0, 1);
      // 0x08 is set for every layer, so a hidden one has 0x0A.
      put(info, (l.hidden ? 0x02 : 0) | 0x08, 1);
      put(info, 0, 1);

      std::string extra;
      if (l.mask) {
        // 20 is the size of what follows: four 4-byte edges, the colour, the flags and two bytes
        // of padding.
        put(extra, 20, 4);
        put(extra, static_cast<std::uint32_t>(l.mask->top), 4);
        put(extra, static_cast<std::uint32_t>(l.mask->left), 4);
        put(extra, static_cast<std::uint32_t>(l.mask->bottom), 4);
        put(extra, static_cast<std::uint32_t>(l.mask->right), 4);
        put(extra, l.mask->default_color, 1);
        put(extra, l.mask->disabled ? 0x02 : 0, 1);
        put(extra, 0, 2);
      } else {
        put(extra, 0, 4);
      }
      put(extra, 0, 4);  // blending ranges
      // Padding is measured from the length byte, not from the text: "Arial" takes 6 bytes, which
      // stay 6 with a padding of 2 and become 8 with 4.
      const std::size_t name_start = extra.size();
      put(extra, l.name.size(), 1);
      extra += l.name;
      while ((extra.size() - name_start) % l.name_padding != 0) extra.push_back('\0');
      // Appends one tagged block to this layer's `extra`. The key must be four characters, and the
      // length takes four bytes here even in the large form.
      auto block = [&](const std::string& key, const std::string& content) {
        extra += "8BIM" + key;
        put(extra, content.size(), 4);
        extra += content;
        if (content.size() % 2) extra.push_back('\0');  // padded to an even length, not counted
      };
      if (l.unicode_name) {
        std::string u;
        // Counts UTF-16 code units, so a surrogate pair counts as two.
        put(u, l.unicode_name->size(), 4);
        for (char16_t c : *l.unicode_name) put(u, c, 2);
        block("luni", u);
      }
      if (l.section >= 0) {
        std::string s;
        put(s, static_cast<std::uint32_t>(l.section), 4);
        block("lsct", s);
      }
      if (l.fill_opacity) block("iOpa", std::string(1, static_cast<char>(*l.fill_opacity)) + std::string(3, '\0'));
      if (l.type_tool) block("TySh", *l.type_tool);
      put(info, extra.size(), 4);
      info += extra;
    }
    // Must follow the same layer and channel order as the records, because nothing in the data
    // itself says which channel it belongs to.
    for (const auto& chans : data)
      for (const auto& c : chans) info += c;
    // Unlike the padding in a layer's blocks, this byte is counted, since the size of `info` is
    // taken afterwards.
    if (info.size() % 2) info.push_back('\0');
  }

  std::string section;
  if (!doc.layers.empty() && doc.layers_in_block) {
    // The ordinary layer info stays present with length zero, and the real content moves into the
    // block after the global mask info. Its length field grows to eight bytes in the large form.
    detail::put_length(section, 0, large);  // empty layer info
    put(section, 0, 4);                     // global mask info
    section += std::string("8BIM") + (doc.depth == 32 ? "Lr32" : "Lr16");
    detail::put_length(section, info.size(), large);
    section += info;
  } else if (!doc.layers.empty()) {
    detail::put_length(section, info.size(), large);
    section += info;
    put(section, 0, 4);  // global mask info
  }
  // Without layers the section is empty, and a zero length is still written.
  detail::put_length(o, section.size(), large);
  o += section;

  // The flattened picture (all planes under one compression word).
  if (!doc.merged.empty()) o += encode_planes(doc.merged, doc.width, doc.height, doc.depth, doc.merged_compression,
                                              large, doc.channels);
  return o;
}

// Makes an RGB layer with a constant transparency plane. One byte is stored per sample, so it
// suits 8-bit documents; a rectangle 2 high and 3 wide gets 6 bytes in each of its four channels.
inline Layer solid(const std::string& name, std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right,
                   std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255, Compression c = Raw) {
  Layer l;
  l.name = name;
  l.top = top;
  l.left = left;
  l.bottom = bottom;
  l.right = right;
  const std::size_t n = static_cast<std::size_t>(std::max(0, right - left)) * std::max(0, bottom - top);
  l.channels = {{-1, std::vector<std::uint8_t>(n, a), c},
                {0, std::vector<std::uint8_t>(n, r), c},
                {1, std::vector<std::uint8_t>(n, g), c},
                {2, std::vector<std::uint8_t>(n, b), c}};
  return l;
}

// Has an empty rectangle and no channels. Layers are stored from the bottom up, so it goes before
// the group's members and the matching group_folder() after them.
inline Layer group_divider() {
  Layer l;
  l.name = "</Layer group>";
  l.section = 3;
  return l;
}

// Carries the group's name, visibility and opacity; like the divider it has no pixels.
inline Layer group_folder(const std::string& name, bool hidden = false, std::uint8_t opacity = 255) {
  Layer l;
  l.name = name;
  l.section = 1;
  l.hidden = hidden;
  l.opacity = opacity;
  l.blend = "pass";
  return l;
}

// The result is not escaped. A name whose UTF-16 bytes include a parenthesis or a backslash has to
// be escaped by the caller and given through Engine::raw_font_names.
inline std::string utf16be_with_bom(const std::string& text) {
  std::string o = "\xFE\xFF";
  // Decodes UTF-8 (the tests' names are valid) and writes UTF-16 code units.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    // The lead byte gives the sequence length and the top bits; each further byte adds six bits.
    if (c < 0x80) cp = c, len = 1;
    else if (c < 0xE0) cp = c & 0x1F, len = 2;
    else if (c < 0xF0) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two surrogates: U+1F600 leaves F600,
      // which gives D83D DE00.
      cp -= 0x10000;
      detail::put(o, 0xD800 + (cp >> 10), 2);
      detail::put(o, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      detail::put(o, cp, 2);
    }
  }
  return o;
}

// Writes the parts in a fixed order: paragraph run, style run, shapes, then the resource
// dictionary. A reader that searches forward from the style run therefore meets the run's own font
// size before the one in the style sheets, which is 12.
inline std::string engine_data(const Engine& e) {
  std::string s = "\n\n<<\n\t/EngineDict\n\t<<\n\t\t/Editor\n\t\t<<\n\t\t\t/Text (" + utf16be_with_bom("Score") +
                  ")\n\t\t>>\n";
  if (e.paragraph_run) {
    s += "\t\t/ParagraphRun\n\t\t<<\n\t\t\t/DefaultRunData\n\t\t\t<<\n\t\t\t\t/ParagraphSheet\n\t\t\t\t<<\n"
         "\t\t\t\t\t/DefaultStyleSheet 0\n\t\t\t\t\t/Properties\n\t\t\t\t\t<<\n";
    if (e.justification) s += "\t\t\t\t\t\t/Justification " + *e.justification + "\n";
    s += "\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>\n\t\t\t/RunLengthArray [ 6 ]\n\t\t>>\n";
  }
  s += "\t\t/StyleRun\n\t\t<<\n\t\t\t/RunArray [\n\t\t\t<<\n\t\t\t\t/StyleSheet\n\t\t\t\t<<\n"
       "\t\t\t\t\t/StyleSheetData\n\t\t\t\t\t<<\n";
  if (e.font) s += "\t\t\t\t\t\t/Font " + *e.font + "\n";
  if (e.font_size) s += "\t\t\t\t\t\t/FontSize " + *e.font_size + "\n";
  s += "\t\t\t\t\t\t/AutoKerning true\n";
  if (e.fill_values) s += "\t\t\t\t\t\t/FillColor\n\t\t\t\t\t\t<<\n\t\t\t\t\t\t\t/Type 1\n\t\t\t\t\t\t\t/Values [ " +
                          *e.fill_values + " ]\n\t\t\t\t\t\t>>\n";
  s += "\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>\n\t\t\t]\n\t\t\t/RunLengthArray [ 6 ]\n\t\t>>\n";
  s += "\t\t/Rendered\n\t\t<<\n\t\t\t/Version 1\n\t\t\t/Shapes\n\t\t\t<<\n\t\t\t\t/WritingDirection 0\n"
       "\t\t\t\t/Children [\n\t\t\t\t<<\n";
  if (e.shape_type) s += "\t\t\t\t\t/ShapeType " + *e.shape_type + "\n";
  s += "\t\t\t\t>>\n\t\t\t\t]\n\t\t\t>>\n\t\t>>\n\t>>\n";
  s += "\t/ResourceDict\n\t<<\n\t\t/FontSet [\n";
  // The position in this list is the index that /Font refers to. The raw names follow, so their
  // indexes begin at font_names.size().
  for (const auto& f : e.font_names)
    s += "\t\t<<\n\t\t\t/Name (" + utf16be_with_bom(f) + ")\n\t\t\t/Script 0\n\t\t\t/FontType 1\n\t\t>>\n";
  for (const auto& f : e.raw_font_names) s += "\t\t<<\n\t\t\t/Name (" + f + ")\n\t\t\t/Script 0\n\t\t>>\n";
  s += "\t\t]\n";
  if (e.style_sheet_set)
    s += "\t\t/StyleSheetSet [\n\t\t<<\n\t\t\t/Name (" + utf16be_with_bom("Normal RGB") +
         ")\n\t\t\t/StyleSheetData\n\t\t\t<<\n\t\t\t\t/Font 0\n\t\t\t\t/FontSize 12\n\t\t\t>>\n\t\t>>\n\t\t]\n";
  s += "\t>>\n>>";
  return s;
}

// Puts the transform and the engine text into the content of a "TySh" block. The version and the
// six doubles take 2 + 6 × 8 = 50 bytes, which is the shortest block the tests expect to be read.
inline std::string type_tool(double xx, double xy, double yx, double yy, double tx, double ty,
                             const std::string& engine) {
  using detail::put;
  std::string o;
  put(o, 1, 2);  // version
  for (double d : {xx, xy, yx, yy, tx, ty}) detail::put_double(o, d);
  put(o, 50, 2);  // text version
  put(o, 16, 4);  // descriptor version
  // Text descriptor: name, class "TxLr", two items.
  put(o, 1, 4);
  put(o, 0, 2);
  // A zero length before an identifier means that a four-character code follows; longer ones, such
  // as "EngineData", are preceded by their real length.
  put(o, 0, 4);
  o += "TxLr";
  put(o, 2, 4);
  put(o, 0, 4);
  o += "Txt ";
  o += "TEXT";
  // Six units: the five letters of "Score" and the closing zero.
  put(o, 6, 4);
  for (char c : std::string("Score")) put(o, static_cast<unsigned char>(c), 2);
  put(o, 0, 2);
  put(o, 10, 4);
  o += "EngineData";
  o += "tdta";
  // The engine text is stored as raw bytes with its exact length and no padding, so the warp part
  // starts directly after it.
  put(o, engine.size(), 4);
  o += engine;
  // Warp: version, descriptor version, an empty "warp" descriptor, bounds.
  put(o, 1, 2);
  put(o, 16, 4);
  put(o, 1, 4);
  put(o, 0, 2);
  put(o, 0, 4);
  o += "warp";
  put(o, 0, 4);
  for (double d : {0.0, 0.0, 100.0, 20.0}) detail::put_double(o, d);
  return o;
}

}  // namespace zx::test::psdw

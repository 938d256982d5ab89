#include "psd_import/text_style.hpp"

#include "common/decimal.hpp"
#include "common/text.hpp"
#include "psd_import/utf16.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zx::psd {

namespace {

constexpr auto npos = std::string_view::npos;

std::string_view from(std::string_view s, std::size_t at) { return at == npos ? std::string_view{} : s.substr(at); }

double be_double(std::string_view t, std::size_t at) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(t[at + i]);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number in the forms "5", "-5", "5.", ".5" and "-5.25": what the
// engine data writes. Anything else (a lone "-" or ".", two points, a minus
// sign after a digit) is not a number.
std::optional<double> plain_decimal(std::string_view run) {
  std::size_t i = 0;
  if (i < run.size() && run[i] == '-') ++i;
  std::size_t digits = 0, points = 0;
  for (std::size_t j = i; j < run.size(); ++j) {
    if (is_digit(run[j])) ++digits;
    else if (run[j] == '.') ++points;
    else return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(run.data() + i, run.data() + run.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != run.data() + run.size()) return std::nullopt;
  return i == 1 ? -v : v;
}

// Splits UTF-8 text at Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = npos;
  auto flush = [&](std::size_t end) {
    if (start != npos) out.push_back(s.substr(start, end - start));
    start = npos;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0xF0) len = 4, cp = c & 0x07;
    else if (c >= 0xE0) len = 3, cp = c & 0x0F;
    else if (c >= 0xC0) len = 2, cp = c & 0x1F;
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (space) flush(i);
    else if (start == npos) start = i;
    i += len;
  }
  flush(s.size());
  return out;
}

std::uint8_t colour_byte(double v) {
  if (std::isnan(v)) return 0;
  v = std::fmin(std::fmax(v, 0.0), 1.0);
  const double r = std::round(v * 255.0);
  return static_cast<std::uint8_t>(r > 255.0 ? 255.0 : r);
}

std::string fill_colour(std::string_view s) {
  const std::string fallback = "#000000";
  const auto fc = s.find("/FillColor");
  if (fc == npos) return fallback;
  const auto values = s.find("/Values [", fc);
  if (values == npos) return fallback;
  const auto open = values + std::strlen("/Values [");
  const auto close = s.find(']', open);
  if (close == npos) return fallback;
  const std::string_view inner = s.substr(open, close - open);
  if (!is_valid_utf8(inner)) return fallback;
  std::vector<double> nums;
  for (auto piece : split_whitespace(inner))
    if (auto v = parse_decimal(piece)) nums.push_back(*v);
  if (nums.size() < 4) return fallback;
  static const char* hex = "0123456789abcdef";
  std::string out = "#";
  for (int k = 1; k <= 3; ++k) {
    const auto b = colour_byte(nums[k]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Truncation toward zero that saturates, as a cast of a float does.
std::uint64_t trunc_unsigned(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
std::int64_t trunc_signed(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<double> number_after_key(std::string_view data, std::string_view key) {
  const auto at = data.find(key);
  if (at == npos) return std::nullopt;
  std::size_t end = at + key.size();
  const std::size_t start = end;
  while (end < data.size() && (is_digit(data[end]) || data[end] == '-' || data[end] == '.')) ++end;
  return plain_decimal(data.substr(start, end - start));
}

std::vector<std::string> font_set_names(std::string_view e) {
  std::vector<std::string> names;
  auto rd = e.find("/ResourceDict");
  if (rd == npos) rd = 0;
  const auto fs = e.find("/FontSet", rd);
  if (fs == npos) return names;
  const auto sss = e.find("/StyleSheetSet", fs);
  const std::string_view area = e.substr(fs, sss == npos ? npos : sss - fs);
  constexpr std::string_view open = "/Name (";
  std::size_t pos = 0;
  for (;;) {
    const auto at = area.find(open, pos);
    if (at == npos) break;
    std::size_t i = at + open.size();
    std::string raw;
    bool closed = false;
    while (i < area.size()) {
      const char c = area[i];
      if (c == '\\') {
        if (i + 1 < area.size()) raw.push_back(area[i + 1]);
        i += 2;
        continue;
      }
      if (c == ')') {
        closed = true;
        ++i;
        break;
      }
      raw.push_back(c);
      ++i;
    }
    std::string_view units(raw);
    if (units.size() >= 2 && static_cast<unsigned char>(units[0]) == 0xFE &&
        static_cast<unsigned char>(units[1]) == 0xFF)
      units.remove_prefix(2);
    names.push_back(utf16be_to_utf8(units));
    if (!closed) break;
    pos = i;
  }
  return names;
}

std::optional<TextStyle> text_style(std::string_view t) {
  if (t.size() < 50) return std::nullopt;
  TextStyle st;
  const double xy = be_double(t, 10), yy = be_double(t, 26);
  const double sum = xy * xy + yy * yy;
  const double root = std::sqrt(sum);
  const double scale = (std::isfinite(root) && sum > 0) ? root : 1.0;
  st.anchor_x = be_double(t, 34);
  st.anchor_y = be_double(t, 42);

  const auto engine = t.find("EngineData");
  if (engine == npos) return std::nullopt;
  const auto dict = t.find("<<", engine);
  if (dict == npos) return std::nullopt;
  const std::string_view e = t.substr(dict);
  const auto run = e.find("/StyleRun");
  const std::string_view s = run == npos ? e : e.substr(run);

  const auto size = number_after_key(s, "/FontSize ");
  if (!size) return std::nullopt;
  st.size = *size * scale;
  if (!std::isfinite(st.size) || !(st.size > 0)) return std::nullopt;

  st.color = fill_colour(s);

  const auto index = number_after_key(s, "/Font ");
  const std::uint64_t font_index = index ? trunc_unsigned(*index) : 0;
  const auto fonts = font_set_names(e);
  if (font_index < fonts.size()) st.font = fonts[static_cast<std::size_t>(font_index)];

  const auto para = e.find("/ParagraphRun");
  if (para != npos) {
    if (const auto j = number_after_key(from(e, para), "/Justification ")) {
      const auto v = trunc_signed(*j);
      st.align = v == 1 ? "right" : v == 2 ? "center" : "left";
    }
  }
  if (const auto shape = number_after_key(e, "/ShapeType ")) st.is_box = trunc_signed(*shape) == 1;
  return st;
}

}  // namespace zx::psd

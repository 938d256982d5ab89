/*
 * Works on text as raw bytes: checks and repairs UTF-8, finds or strips control characters,
 * escapes text for JSON and logs, and masks parts of URLs. Two decoders serve different needs:
 * utf8_seq_len gives a plain valid-or-not answer for validation and JSON output, while utf8_step
 * also tells utf8_lossy how far to skip after a bad sequence. control_at is the single definition
 * of a control character for both functions that look for them. log_line writes its message
 * unescaped, so outside text has to go through escape_log_text first. The mutex in log_line is the
 * only shared state.
 */
#include "common/text.hpp"

#include "common/control_characters.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace zx {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The size check comes first, so a sequence cut off by the end of the text counts as invalid and
  // nothing past the end is read.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only encode ASCII in two bytes: C1 81 would be a
  // second spelling of 0x41.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by less than 90 would be an overlong form of a value below U+10000; F4 90 would
    // already be U+110000, past the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The bounds of the second byte of a sequence led by `b0`, and the length
// the lead byte announces (0 for a byte that cannot lead).
std::size_t lead_info(unsigned char b0, unsigned char& lo, unsigned char& hi) {
  // Only the second byte ever has narrower bounds, after E0, ED, F0 and F4; later bytes use the
  // full 80 to BF.
  lo = 0x80;
  hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

// How many bytes at the start of `s` form a valid sequence (`valid` true),
// or the maximal prefix of one that could have been valid (at least 1).
std::size_t utf8_step(std::string_view s, bool& valid) {
  // `s` must not be empty, as its first byte is read unchecked.
  unsigned char lo, hi;
  const std::size_t len = lead_info(static_cast<unsigned char>(s[0]), lo, hi);
  valid = false;
  if (len == 0) return 1;
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not counted, so the caller looks at it again as a possible start. For
    // E2 82 41 this returns 2, and the 41 survives as "A".
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return i;
  }
  // The loop also stops when the text runs out: E2 82 alone leaves i at 2 with len 3, which is one
  // invalid step of two bytes.
  valid = i == len;
  return i;
}

}  // namespace

namespace {
// The control character that starts at `i` and its length in bytes (C0,
// DEL, C1, U+2028, U+2029 and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069); {0, 0} for any other character.
std::pair<unsigned, std::size_t> control_at(std::string_view text, std::size_t i) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (byte(i) < 0x20 || byte(i) == 0x7F) return {byte(i), 1};
  if (byte(i) == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F)
    return {byte(i + 1), 2};  // U+0080 to U+009F in UTF-8
  if (byte(i) == 0xE2 && i + 2 < text.size()) {
    // E2 contributes 0x2000 and the next two bytes six bits each: E2 80 AE gives 0x202E, E2 81 A6
    // gives 0x2066. The masks drop the top bits, so without two_bytes_fit the bytes E2 00 2E would
    // also pass as U+202E.
    const unsigned code = 0x2000u | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    const bool two_bytes_fit = (byte(i + 1) == 0x80 || byte(i + 1) == 0x81) && (byte(i + 2) & 0xC0) == 0x80;
    if (two_bytes_fit && ((code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))) return {code, 3};
  }
  return {0, 0};
}
}  // namespace

// Besides C0, DEL and C1 (see text.hpp), the line and paragraph separators
// and the bidirectional controls count too: "bidirectional control, U+202E".
std::optional<std::string> first_control_character(std::string_view text) {
  // Going byte by byte cannot match inside a longer character, because no continuation byte (80 to
  // BF) starts a control in control_at.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto [code, length] = control_at(text, i);
    if (length == 0) continue;
    char hex[8];
    std::snprintf(hex, sizeof hex, "U+%04X", code);
    // The order matters: the test for 0x2000 and above means bidirectional only because both
    // separators were picked out before it.
    const char* name = code == '\n'     ? "line break, "
                       : code == '\r'   ? "carriage return, "
                       : code == '\t'   ? "tab, "
                       : code == 0x2028 ? "line separator, "
                       : code == 0x2029 ? "paragraph separator, "
                       : code >= 0x2000 ? "bidirectional control, "
                                        : "";
    return std::string(name) + hex;
  }
  return std::nullopt;
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Tabs and line breaks go too, and nothing takes their place: "a\nb" becomes "ab".
  for (std::size_t i = 0; i < text.size();) {
    const auto length = control_at(text, i).second;
    if (length == 0) out += text[i++];
    else i += length;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_seq_len(text, i);
    if (n == 0) {
      // Each invalid byte gets its own replacement, so a cut-off E2 82 yields two here, where
      // utf8_lossy yields one.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void log_line(std::string_view prefix, std::string_view message) {
  static std::mutex mu;
  // The whole line is built before the lock is taken, so the lock covers only the write and the
  // flush.
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix);
  if (!prefix.empty()) line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Doubling the backslash keeps the output unambiguous: a real line break becomes \n, while a
    // backslash followed by "n" becomes \\n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string mask_secret(std::string_view secret) {
  if (secret.size() <= 8) return "****";
  return std::string(secret.substr(0, 4)) + "****";
}

std::string mask_url(std::string_view url) {
  std::string u(url);
  // Drop the query, which may carry tokens.
  if (auto q = u.find('?'); q != std::string::npos) u = u.substr(0, q) + "?****";
  // Hide user:password@.
  const auto scheme_end = u.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto path_start = u.find('/', host_start);
  const auto at = u.find('@', host_start);
  // An "@" after the first slash belongs to the path and is left alone.
  if (at != std::string::npos && (path_start == std::string::npos || at < path_start)) {
    u = u.substr(0, host_start) + "****@" + u.substr(at + 1);
  }
  // Mask the last path segment (the stream key) when there are two or more.
  const auto p0 = u.find('/', host_start);
  if (p0 != std::string::npos) {
    const auto last = u.rfind('/');
    if (last != p0 && last + 1 < u.size()) {
      // The "?****" added above must stay out of the key: with it, a five-character key would
      // measure ten and mask_secret would show four of its characters.
      const auto q = u.find('?', last);
      const std::string key = u.substr(last + 1, q == std::string::npos ? std::string::npos : q - last - 1);
      u = u.substr(0, last + 1) + mask_secret(key) + (q == std::string::npos ? "" : u.substr(q));
    }
  }
  return u;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t n = utf8_step(bytes.substr(i), valid);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

namespace {
// The code unit of a `\uXXXX` escape starting at `i` (the backslash), or -1.
int escaped_unit(std::string_view t, std::size_t i) {
  // The length test comes first, so the caller may pass an index at or past the end. The resulting
  // -1 is neither a high nor a low half.
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = t[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}
bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

std::string without_lone_surrogates(std::string_view t) {
  if (t.find("\\u") == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out += t[i++];
      continue;
    }
    // An escape: two characters, or six for \uXXXX (twelve for a whole pair).
    const int u = escaped_unit(t, i);
    if (u < 0) {
      out.append(t.substr(i, 2));
      i += 2;
    } else if (is_high(u) && is_low(escaped_unit(t, i + 6))) {
      out.append(t.substr(i, 12));
      i += 12;
    } else if (is_high(u) || is_low(u)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(t.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

}  // namespace zx

#include "common/text.hpp"

#include <cstdio>
#include <mutex>

namespace zx {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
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
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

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
  if (at != std::string::npos && (path_start == std::string::npos || at < path_start)) {
    u = u.substr(0, host_start) + "****@" + u.substr(at + 1);
  }
  // Mask the last path segment (the stream key) when there are two or more.
  const auto p0 = u.find('/', host_start);
  if (p0 != std::string::npos) {
    const auto last = u.rfind('/');
    if (last != p0 && last + 1 < u.size()) {
      const auto q = u.find('?', last);
      const std::string key = u.substr(last + 1, q == std::string::npos ? std::string::npos : q - last - 1);
      u = u.substr(0, last + 1) + mask_secret(key) + (q == std::string::npos ? "" : u.substr(q));
    }
  }
  return u;
}

}  // namespace zx

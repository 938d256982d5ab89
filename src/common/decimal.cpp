/*
 * Reads a whole text as one number, taking the sign off first and putting it back at the end, and
 * trims blanks for callers that have them.
 */
#include "common/decimal.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace zx {

std::optional<double> parse_decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The longest word, "infinity", has 8 letters; longer text leaves this empty and falls through
  // to the digits branch.
  std::string lower(s.size() <= 8 ? s : s.substr(0, 0));
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    const char c0 = s[0];
    // from_chars takes a minus sign and words itself, so without this test "+-5" would pass.
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nullopt;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value unset: an overflow is infinite, an underflow 0.
      const auto e = s.find_first_of("eE");
      // The exponent's sign tells the two apart: "1e999" becomes infinity, "1e-999" becomes 0.
      const bool big = e == std::string_view::npos || (e + 1 < s.size() && s[e + 1] != '-');
      v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zx

/*
 * Turns a Range header's value into first and last byte offsets inside a body of the given size,
 * or into a refusal. The value is trimmed, stripped of its unit and split at the first dash; which
 * side is empty decides between a suffix, an open end and a full range.
 */
#include "common/http_range.hpp"

#include <charconv>

namespace zx {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits: "12x" stops early and is refused, as is a value past 64 bits.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

RangeAnswer parse_byte_range(std::string_view value, std::uint64_t size) {
  constexpr RangeAnswer kUnsatisfiable{true, {}};
  value = trim(value);
  if (!value.starts_with("bytes=")) return kUnsatisfiable;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return kUnsatisfiable;  // several ranges
  value = trim(value);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return kUnsatisfiable;
  const std::string_view a = trim(value.substr(0, dash)), b = trim(value.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last) || last == 0 || size == 0) return kUnsatisfiable;
    // For 2000 bytes, "-500" gives 1500 to 1999, and "-3000" the whole body from 0.
    return RangeAnswer{false, {last >= size ? 0 : size - last, size - 1}};
  }
  if (!number(a, first)) return kUnsatisfiable;
  if (b.empty()) {
    // An empty body leaves 0 here; the check of `first` below then refuses it.
    last = size ? size - 1 : 0;
  } else if (!number(b, last) || last < first) {
    return kUnsatisfiable;
  }
  if (first >= size) return kUnsatisfiable;
  if (last >= size) last = size - 1;
  return RangeAnswer{false, {first, last}};
}

}  // namespace zx

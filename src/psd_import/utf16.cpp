#include "psd_import/utf16.hpp"

#include "common/encoding.hpp"

#include <cstdint>

namespace zx::psd {

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>((static_cast<std::uint8_t>(bytes[2 * i]) << 8) |
                                 static_cast<std::uint8_t>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);  // unpaired surrogates become U+FFFD there
  }
  return out;
}

}  // namespace zx::psd

// UTF-16 big-endian text as Photoshop documents store it (layer names, font
// names), turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zx::psd {

// Decodes big-endian UTF-16 code units. A last odd byte is dropped; an
// unpaired surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes);

// Appends the UTF-8 form of code point `cp` (a surrogate or a value above
// U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zx::psd

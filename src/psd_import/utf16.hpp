// UTF-16 big-endian text as Photoshop documents store it (layer names, font
// names), turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zx::psd {

// Decodes big-endian UTF-16 code units. A last odd byte is dropped; an
// unpaired surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes);

}  // namespace zx::psd

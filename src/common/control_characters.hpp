// Names made from other names (an output file named after its input).
#pragma once

#include <string>
#include <string_view>

namespace zx {

// `text` without the characters first_control_character (common/text.hpp)
// finds: C0, DEL, C1, the line and paragraph separators U+2028 and U+2029,
// and the bidirectional controls U+202A-U+202E and U+2066-U+2069, which make
// a name read otherwise than it is written.
std::string without_control_characters(std::string_view text);

}  // namespace zx

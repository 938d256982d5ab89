// Byte-level text encodings used wherever text arrives escaped or in
// another form: hexadecimal digits, "%XX" escapes and UTF-8 sequences.
#pragma once

#include <string>
#include <string_view>

namespace zx {

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_value(char c);

// Decodes "%XX" (two hexadecimal digits) into the byte; a "%" without two
// hexadecimal digits stays as it is. With `plus_as_space`, "+" becomes " ".
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Appends the UTF-8 form of code point `cp` (a surrogate or a value above
// U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zx

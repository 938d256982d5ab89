// JSON text written straight into a buffer, in exactly the form the JSON
// library's dump() gives (no indent, UTF-8 kept as it is): answers too
// large to build as a tree are written this way and must read the same to
// the pages, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zx {

// `text` (valid UTF-8) as a quoted JSON string: quote, backslash and the
// control characters escaped (\b \f \n \r \t, else \u00xx), all else as it is.
void append_json_string(std::string& out, std::string_view text);
// The shortest text that reads back as `x` ("1.5", "3.0", "1e+20"); null
// when `x` is not finite.
void append_json_number(std::string& out, double x);
void append_json_uint(std::string& out, std::uint64_t v);

}  // namespace zx

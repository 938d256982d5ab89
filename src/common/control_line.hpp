// One request line of the control socket, read from a local client: its size
// and nesting are bounded before the JSON parser sees it, so neither a huge
// line nor a deeply nested one (whose recursive handling would overflow the
// stack) can take the process down.
#pragma once

#include "common/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace zx {

// Longest request line, its line break included (commands carry bytes such
// as recorded chunks, a few megabytes at most).
inline constexpr std::size_t kControlLineMax = 32u << 20;
// Deepest nesting of arrays and objects in a request.
inline constexpr std::size_t kControlNestingMax = 128;

// The deepest nesting of arrays and objects in `text`, read as JSON (brackets
// inside strings do not count); stops counting past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses one request line; the error is the text the client is answered,
// beginning "bad request: ".
Expected<nlohmann::json> parse_control_line(std::string_view line);

}  // namespace zx

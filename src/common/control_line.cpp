/*
 * Turns one line of text into JSON in three steps, cheapest first: its length, a single pass over
 * its brackets, then the real parse, whose exceptions become error text.
 */
#include "common/control_line.hpp"

#include "common/text.hpp"

#include <string>

namespace zx {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      // Brackets in a string skip the counting below; a backslash shields one character, so \"
      // does not end the string.
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Past the limit the exact depth no longer matters: with 128, the 129th open bracket ends
      // the scan.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Expected<nlohmann::json> parse_control_line(std::string_view line) {
  if (line.size() > kControlLineMax)
    return Unexpected{"bad request: line longer than " + std::to_string(kControlLineMax) + " bytes"};
  if (json_nesting_depth(line, kControlNestingMax) > kControlNestingMax)
    return Unexpected{"bad request: nested deeper than " + std::to_string(kControlNestingMax) + " levels"};
  try {
    // A lone surrogate escape (a page's broken text) is dropped rather than refused.
    return nlohmann::json::parse(without_lone_surrogates(line));
  } catch (const std::exception& e) {
    return Unexpected{std::string("bad request: ") + e.what()};
  }
}

}  // namespace zx

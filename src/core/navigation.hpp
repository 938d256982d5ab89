// The script that replaces a window's page without a history entry. The
// address may come from a page (a URL argument, a sport name), so it goes
// into the script as a JSON string literal, never as raw script text.
#pragma once

#include "common/text.hpp"

#include <string>
#include <string_view>

namespace zx {

inline std::string location_replace_script(std::string_view url) {
  return "window.location.replace(" + json_string_literal(url) + ");";
}

}  // namespace zx

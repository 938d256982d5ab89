// Fuzz target for the control socket's request lines: whatever a line holds,
// reading it returns a value or a "bad request: " text, never a crash, and a
// value it returns can be handled (written back) without deep recursion.
#include "common/control_line.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = zx::parse_control_line(line);
  if (!parsed.ok()) {
    if (!parsed.error().starts_with("bad request: ")) std::abort();
    return 0;
  }
  // A value read is never nested deeper than the bound.
  const std::string again = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (zx::json_nesting_depth(again, zx::kControlNestingMax) > zx::kControlNestingMax) std::abort();
  return 0;
}

// The PNG writer of the template backgrounds: 8-bit RGBA pixels written to a
// temporary file, which then takes its final name without replacing any
// file that already has it.
#pragma once

#include "common/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zx {

// Writes `rgba` (rows of width × 4 bytes) as a PNG to a new temporary file
// in `folder`, flushed to disk. Returns its path, or the error text.
Expected<std::filesystem::path> write_png_temp(const std::filesystem::path& folder,
                                               const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                               std::uint32_t height);

enum class ClaimResult {
  Claimed,  // `temp` is now `target`
  Taken,    // something already has that name; `temp` is untouched
  Failed,   // errno tells; `temp` is untouched
};
// Gives `temp` the name `target` atomically unless that name exists.
ClaimResult claim_name(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace zx

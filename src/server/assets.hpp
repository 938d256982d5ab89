// The embedded page assets (frontend-dist, vendored libraries, fonts),
// built into the executable.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zx {

struct Asset {
  std::string_view path;  // without a leading "/", e.g. "baseball/receiver.html"
  std::string_view mime;  // e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> data;
};

// The asset at `path` ("/a/b.js" and "a/b.js" both work), or nullptr.
const Asset* find_asset(std::string_view path);

// Every embedded asset (for tests and the build-time check).
std::span<const Asset> all_assets();

// The MIME type for a file name by its extension.
std::string_view mime_for_path(std::string_view path);

}  // namespace zx

#include "server/assets.hpp"

#include "common/text.hpp"
#include "server/assets_table.hpp"
#include "server/pages.hpp"
#include "server/url.hpp"

#include <algorithm>

namespace zx {

namespace {

std::string_view strip_leading_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

const Asset* find_asset(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto table = detail::asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const Asset> all_assets() { return detail::asset_table(); }

std::string_view mime_for_path(std::string_view path) { return mime_for_path_constexpr(path); }

std::string page_lookup_key(std::string_view request_path) {
  std::string_view p = split_target(request_path).first;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string decoded = utf8_lossy(percent_decode(p));
  return std::string(strip_leading_slashes(decoded));
}

const Asset* lookup_page(std::string_view request_path,
                         const std::function<const Asset*(std::string_view key)>& find) {
  const std::string key = page_lookup_key(request_path);
  if (key.empty()) return find("index.html");
  if (const Asset* a = find(key)) return a;
  if (const Asset* a = find(key + ".html")) return a;
  if (const Asset* a = find(key + "/index.html")) return a;
  return find("index.html");
}

const Asset* lookup_page(std::string_view request_path) {
  return lookup_page(request_path, [](std::string_view key) { return find_asset(key); });
}

}  // namespace zx

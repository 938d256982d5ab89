#include "server/media_access.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "server/url.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace zx {

namespace fs = std::filesystem;

namespace {

bool storable(const fs::path& dir) {
  const std::string s = dir.native();
  return !s.empty() && s.find_first_not_of('/') != std::string::npos;
}

std::string allowlist_text(const std::vector<std::string>& folders) {
  std::string out = "[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i) out += ',';
    out += nlohmann::json(utf8_lossy(folders[i])).dump();
  }
  out += ']';
  return out;
}

}  // namespace

fs::path media_allowlist_path(App& app) {
  const fs::path dir = app.paths().data_dir;
  if (dir.empty()) return kMediaAllowlistFile;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / kMediaAllowlistFile;
}

void register_media_dir(App& app, MediaAccessState& state, const fs::path& path, bool is_folder) {
  fs::path dir = is_folder ? path : path.parent_path();
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (!ec) dir = canonical;
  if (!storable(dir)) return;

  // One writer at a time, each writing the set as it is after its own
  // insert, so the file never loses a folder to an overlapping write.
  std::lock_guard<std::mutex> write_lock(state.file_mu);
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.folders.insert(dir);
    for (const auto& f : state.folders) copy.push_back(f.native());
  }
  if (auto written = write_file_atomic(media_allowlist_path(app), allowlist_text(copy)); !written.ok()) {
    log_line("[Media]", "could not write " + std::string(kMediaAllowlistFile) + ": " + written.error());
  }
}

void load_media_allowlist(App& app, MediaAccessState& state) {
  const auto text = read_file(media_allowlist_path(app));
  if (!text) return;
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return;
  for (const auto& e : v) {
    if (!e.is_string()) return;  // not an array of strings: load nothing
  }
  std::lock_guard<std::mutex> lock(state.mu);
  for (const auto& e : v) {
    fs::path p = e.get<std::string>();
    if (storable(p)) state.folders.insert(std::move(p));
  }
}

bool is_media_path_allowed(const MediaAccessState& state, const fs::path& path) {
  const std::string& p = path.native();
  std::lock_guard<std::mutex> lock(state.mu);
  for (const auto& folder : state.folders) {
    std::string_view f = folder.native();
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    if (f.empty()) continue;
    if (p.size() == f.size() ? p == f : (p.starts_with(f) && (f.back() == '/' || p[f.size()] == '/')))
      return true;
  }
  return false;
}

Expected<std::string> media_query_path(std::string_view query) {
  std::optional<std::string> path;
  for (auto& [name, value] : parse_query(query)) {
    if (name != "path") continue;
    if (path) return Unexpected{"Failed to deserialize query string: duplicate field `path`"};
    path = std::move(value);
  }
  if (!path) return Unexpected{"Failed to deserialize query string: missing field `path`"};
  return *path;
}

std::string media_second_decode(const std::string& once) {
  std::string twice = percent_decode(once, false);
  if (!is_valid_utf8(twice)) return once;
  return twice;
}

}  // namespace zx

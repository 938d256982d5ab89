#include "server/media_access.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/page_bridge.hpp"
#include "server/url.hpp"

#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>
#include <system_error>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>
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

// `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  if (outer.empty() || inner.empty()) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

void fill_protected_locked(App& app, MediaAccessState& state) {
  if (state.home.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) state.home = canonical_or_same(home);
  }
  if (state.data_dir.empty() && !app.paths().data_dir.empty())
    state.data_dir = canonical_or_same(app.paths().data_dir);
}

}  // namespace

bool is_protected_media_folder(const fs::path& dir, const fs::path& home, const fs::path& data_dir) {
  if (!data_dir.empty() && (within(dir, data_dir) || within(data_dir, dir))) return true;
  if (home.empty()) return false;
  if (within(home, dir)) return true;  // the home folder or a folder above it
  if (!within(dir, home)) return false;
  const fs::path rel = dir.lexically_relative(home);
  for (const auto& part : rel)
    if (part.native().starts_with('.') && part != "." && part != "..") return true;
  return false;
}

bool is_admissible_media_file(const fs::path& file, const fs::path& home, const fs::path& data_dir) {
  if (file.filename().native().starts_with('.')) return false;
  if (!data_dir.empty() && within(file, data_dir)) {
    // The application's own files (settings with the stream key, states, the
    // sign-in cache, this list) sit in the data folder itself; its plain
    // subfolders hold only pictures it made for the pages (imported template
    // backgrounds), which the pages show through /media. The data folder may
    // itself lie in a hidden folder of home (~/.local/share), so the hidden
    // rule below applies only from the data folder down.
    const fs::path rel = file.lexically_relative(data_dir);
    if (std::distance(rel.begin(), rel.end()) < 2) return false;
    for (const auto& part : rel)
      if (part.native().starts_with('.')) return false;
    return true;
  }
  if (!home.empty() && within(file, home)) {
    for (const auto& part : file.parent_path().lexically_relative(home))
      if (part.native().starts_with('.') && part != "." && part != "..") return false;
  }
  return true;
}

int open_canonical_no_links(const fs::path& canonical) {
  if (!canonical.is_absolute()) {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<fs::path> parts;
  for (const auto& part : canonical.relative_path()) parts.push_back(part);
  if (parts.empty() || parts.back().empty()) {
    ::close(dir);
    errno = EISDIR;
    return -1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

fs::path media_allowlist_path(App& app) {
  const fs::path dir = app.paths().data_dir;
  if (dir.empty()) return kMediaAllowlistFile;
  (void)create_private_directories(dir);
  return dir / kMediaAllowlistFile;
}

Expected<void> register_media_dir(App& app, MediaAccessState& state, const fs::path& path, bool is_folder) {
  fs::path dir = is_folder ? path : path.parent_path();
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (!ec) dir = canonical;

  // One writer at a time, each writing the set as it is after its own
  // insert, so the file never loses a folder to an overlapping write.
  std::lock_guard<std::mutex> write_lock(state.file_mu);
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    fill_protected_locked(app, state);
    // The chosen file itself, when it exists and is neither one of the
    // application's own nor a hidden one (the settings file holds the stream
    // key; ~/.ssh holds keys): the pages' file address admits it by this
    // exact entry wherever it lies.
    std::optional<fs::path> file;
    if (!is_folder) {
      fs::path f = fs::canonical(path, ec);
      if (!ec && fs::is_regular_file(f, ec) && is_admissible_media_file(f, state.home, state.data_dir))
        file = std::move(f);
    }
    // A folder that is never admitted whole (nor the root, nor none) gives
    // the file alone.
    const bool whole_folder = storable(dir) && !is_protected_media_folder(dir, state.home, state.data_dir);
    if (!whole_folder && !file) return {};
    if (whole_folder) state.folders.insert(dir);
    if (file) state.folders.insert(*file);
    for (const auto& f : state.folders) copy.push_back(f.native());
  }
  // The list names folders of the user's own: owner-only.
  if (auto written = write_file_atomic(media_allowlist_path(app), allowlist_text(copy), kOwnerOnlyFileMode); !written.ok()) {
    log_line("[Media]", "could not write " + std::string(kMediaAllowlistFile) + ": " + written.error());
    return Unexpected{"could not save " + std::string(kMediaAllowlistFile) + ": " + written.error()};
  }
  return {};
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
  fill_protected_locked(app, state);
  for (const auto& e : v) {
    fs::path p = e.get<std::string>();
    if (storable(p)) state.folders.insert(std::move(p));
  }
}

bool is_chosen_media_file(const MediaAccessState& state, const fs::path& canonical) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.folders.contains(canonical) && is_admissible_media_file(canonical, state.home, state.data_dir);
}

std::optional<fs::path> page_file_to_serve(const MediaAccessState* state, const fs::path& path, const fs::path& home) {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (file_scope_allows(real, home) || (state && is_chosen_media_file(*state, real))) return real;
  return std::nullopt;
}

bool is_media_path_allowed(const MediaAccessState& state, const fs::path& path) {
  const std::string& p = path.native();
  std::lock_guard<std::mutex> lock(state.mu);
  for (const auto& folder : state.folders) {
    std::string_view f = folder.native();
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    if (f.empty()) continue;
    if (p.size() == f.size() ? p == f && is_admissible_media_file(path, state.home, state.data_dir)
                             : (p.starts_with(f) && (f.back() == '/' || p[f.size()] == '/') &&
                                !is_protected_media_folder(folder, state.home, state.data_dir)))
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

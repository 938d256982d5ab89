#include "server/media_access.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/page_bridge.hpp"
#include "server/url.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <iterator>
#include <optional>
#include <system_error>
#include <cctype>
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

// {"files":[...],"folders":[...]}: compact, each path as UTF-8 text. An
// earlier version wrote a bare array of folders; it still loads.
std::string json_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += nlohmann::json(utf8_lossy(paths[i])).dump();
  }
  out += ']';
  return out;
}

std::string allowlist_text(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
  return R"({"files":)" + json_paths(files) + R"(,"folders":)" + json_paths(folders) + "}";
}

bool hidden_name(const fs::path& part) {
  const std::string& n = part.native();
  return n.starts_with('.') && n != "." && n != "..";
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
  if (state.cache_dir.empty() && !app.paths().cache_dir.empty())
    state.cache_dir = canonical_or_same(app.paths().cache_dir);
}

// A file below `root` (one of the application's own folders) that may be
// served: in one of the `subfolders` where the application puts what it
// makes for the pages, and nothing hidden from `root` down. The rest (the
// web views' store and cache in "webkit", settings, states) never is.
bool admissible_below(const fs::path& file, const fs::path& root, std::initializer_list<std::string_view> subfolders) {
  const fs::path rel = file.lexically_relative(root);
  if (std::distance(rel.begin(), rel.end()) < 2) return false;
  bool known = false;
  for (std::string_view name : subfolders) known = known || rel.begin()->native() == name;
  if (!known) return false;
  for (const auto& part : rel)
    if (part.native().starts_with('.')) return false;
  return true;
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

bool is_admissible_media_file(const fs::path& file, const fs::path& data_dir, const fs::path& cache_dir) {
  if (!file.is_absolute() || !file.has_filename()) return false;
  // The application's own files (settings with the stream key, states, the
  // sign-in cache, this list) sit at the top of the data folder; the pages
  // show only the backgrounds of imported templates from it, and the movies
  // of conversions from the cache folder.
  if (!data_dir.empty() && within(file, data_dir)) return admissible_below(file, data_dir, {"psd_templates"});
  if (!cache_dir.empty() && within(file, cache_dir))
    return admissible_below(file, cache_dir, {"alpha_cache", "mts_cache"});
  for (const auto& part : file)
    if (hidden_name(part)) return false;
  return true;
}

bool is_media_file_name(const fs::path& file) {
  static constexpr std::string_view kExtensions[] = {
      // pictures
      "png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "avif", "apng", "ico", "tif", "tiff",
      // movies
      "mp4", "m4v", "webm", "mov", "mts", "m2ts", "mkv", "ogv", "avi",
      // sounds
      "mp3", "wav", "m4a", "aac", "ogg", "oga", "flac", "opus",
  };
  const std::string name = file.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view e : kExtensions)
    if (ext == e) return true;
  return false;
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

namespace {

// The entry `path` stands for: its canonical form, or (a folder that cannot
// be resolved now, such as a drive not yet mounted) the path as given; a
// file must be there.
std::optional<fs::path> entry_of(const fs::path& path, bool is_folder) {
  std::error_code ec;
  fs::path entry = fs::canonical(path, ec);
  if (!ec) return entry;
  if (!is_folder) return std::nullopt;
  return path;
}

// Inserts the admissible entries into the set (under its lock) and, when
// there was one, writes the whole list once.
Expected<void> admit(App& app, MediaAccessState& state, const std::vector<fs::path>& paths, bool is_folder) {
  std::vector<fs::path> entries;
  for (const auto& p : paths)
    if (auto e = entry_of(p, is_folder)) entries.push_back(std::move(*e));
  if (entries.empty()) return {};

  // One writer at a time, each writing the set as it is after its own
  // inserts, so the file never loses an entry to an overlapping write.
  std::lock_guard<std::mutex> write_lock(state.file_mu);
  std::vector<std::string> files, folders;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    fill_protected_locked(app, state);
    bool added = false;
    for (auto& entry : entries) {
      std::error_code ec;
      if (is_folder) {
        // The root, none, the home folder and the application's own folders
        // are never admitted whole.
        if (!storable(entry) || is_protected_media_folder(entry, state.home, state.data_dir)) continue;
        state.folders.insert(std::move(entry));
      } else {
        // The file itself and nothing beside it; a hidden file, one below a
        // hidden folder or one of the application's own is never admitted.
        if (!fs::is_regular_file(entry, ec) || !is_admissible_media_file(entry, state.data_dir, state.cache_dir))
          continue;
        state.files.insert(std::move(entry));
      }
      added = true;
    }
    if (!added) return {};
    for (const auto& f : state.files) files.push_back(f.native());
    for (const auto& f : state.folders) folders.push_back(f.native());
  }
  // The list names files and folders of the user's own: owner-only.
  if (auto written = write_file_atomic(media_allowlist_path(app), allowlist_text(files, folders), kOwnerOnlyFileMode);
      !written.ok()) {
    log_line("[Media]", "could not write " + std::string(kMediaAllowlistFile) + ": " + written.error());
    return Unexpected{"could not save " + std::string(kMediaAllowlistFile) + ": " + written.error()};
  }
  return {};
}

}  // namespace

Expected<void> register_media_dir(App& app, MediaAccessState& state, const fs::path& path, bool is_folder) {
  return admit(app, state, {path}, is_folder);
}

Expected<void> register_media_files(App& app, MediaAccessState& state, const std::vector<fs::path>& files) {
  return admit(app, state, files, false);
}

namespace {

// The strings of a JSON array of strings, or nullopt for anything else.
std::optional<std::vector<std::string>> string_array(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

void load_media_allowlist(App& app, MediaAccessState& state) {
  const auto text = read_file(media_allowlist_path(app));
  if (!text) return;
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded()) return;
  std::vector<fs::path> files, folders;
  if (v.is_object()) {
    const auto f = v.contains("files") ? string_array(v["files"]) : std::vector<std::string>{};
    const auto d = v.contains("folders") ? string_array(v["folders"]) : std::vector<std::string>{};
    if (!f || !d) return;  // damaged: load nothing
    for (const auto& p : *f) files.emplace_back(p);
    for (const auto& p : *d) folders.emplace_back(p);
  } else if (const auto legacy = string_array(v)) {
    // An earlier version stored the folders of chosen files and the chosen
    // files themselves, unmarked. What is a regular file now was a file;
    // everything else keeps admitting its folder, so that what is on air
    // stays reachable after an update.
    for (const auto& p : *legacy) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(p), ec))
        files.emplace_back(p);
      else
        folders.emplace_back(p);
    }
  } else {
    return;
  }
  std::lock_guard<std::mutex> lock(state.mu);
  fill_protected_locked(app, state);
  for (auto& p : files)
    if (storable(p)) state.files.insert(std::move(p));
  for (auto& p : folders)
    if (storable(p)) state.folders.insert(std::move(p));
}

bool is_chosen_media_file(const MediaAccessState& state, const fs::path& canonical) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.files.contains(canonical) && is_admissible_media_file(canonical, state.data_dir, state.cache_dir);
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
  if (!is_admissible_media_file(path, state.data_dir, state.cache_dir)) return false;
  // A file entry admits its own path alone: should a folder stand there
  // now, nothing below it is admitted.
  if (state.files.contains(path)) return true;
  for (const auto& folder : state.folders) {
    std::string_view f = folder.native();
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    if (f.empty()) continue;
    const bool below = p.size() == f.size() ? p == f : p.starts_with(f) && (f.back() == '/' || p[f.size()] == '/');
    if (below && !is_protected_media_folder(folder, state.home, state.data_dir)) return true;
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

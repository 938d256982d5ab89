// The media allow-list: the files and folders /media may serve, kept in
// media_access_allowlist.json in the application data folder.
#pragma once

#include "common/expected.hpp"
#include "server/states.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

class App;

inline constexpr const char* kMediaAllowlistFile = "media_access_allowlist.json";

// The list file in the application data folder (the folder is created).
std::filesystem::path media_allowlist_path(App& app);

// Admits `path` and rewrites the list file. A folder (`is_folder`, chosen in
// a folder dialog) is stored in canonical form and admits what lies below
// it, unless it is a protected folder or the root. A file admits itself
// alone, by its canonical path, and only when it is an existing regular file
// that may be served (is_admissible_media_file); its folder stays closed.
// Nothing is stored otherwise. The set in memory is updated whatever
// happens; the error is a failed save of the file.
Expected<void> register_media_dir(App& app, MediaAccessState& state, const std::filesystem::path& path, bool is_folder);

// Admits each of `files` as register_media_dir does a file, writing the list
// file once.
Expected<void> register_media_files(App& app, MediaAccessState& state, const std::vector<std::filesystem::path>& files);

// True for a file name whose extension is one of the pictures, movies or
// sounds the pages show (letter case ignored). A page naming a path (a
// restored state, a project file) admits only such files.
bool is_media_file_name(const std::filesystem::path& file);

// A folder that no entry may admit whole: the home folder `home`, any folder
// above it, any hidden folder below it, and the data folder `data_dir` with
// everything above and below it.
bool is_protected_media_folder(const std::filesystem::path& dir, const std::filesystem::path& home,
                               const std::filesystem::path& data_dir);

// A file /media may serve under some entry: no component of its path is
// hidden (a name beginning with "."). The application's data and cache
// folders may lie in hidden folders (~/.local/share, ~/.cache): from them
// only what the application makes for the pages is admissible (imported
// template backgrounds in the data folder's "psd_templates", converted
// movies in the cache folder's "alpha_cache" and "mts_cache"), never their
// own files (settings with the stream key, states, this list, the web views'
// store).
bool is_admissible_media_file(const std::filesystem::path& file, const std::filesystem::path& data_dir,
                              const std::filesystem::path& cache_dir);

// Opens the canonical path `canonical` for reading, following no symbolic
// link on the way (one there means the tree changed since the path was
// resolved); -1 with errno on failure.
int open_canonical_no_links(const std::filesystem::path& canonical);

// Fills the set from the list file; a missing or damaged file loads nothing.
// A list of an earlier version (an array of paths) loads each path that is
// a regular file now as a file and every other one as a folder.
void load_media_allowlist(App& app, MediaAccessState& state);

// True when the canonical path `canonical` is itself a file entry (a file
// chosen in a dialog or registered by a page) and admissible; a folder entry
// admits nothing here. The rule of the pages' file address for files anywhere.
bool is_chosen_media_file(const MediaAccessState& state, const std::filesystem::path& canonical);

// The file the pages' file address (convertFileSrc) serves for `path`: its
// canonical form when it lies in the file scope of the home folder `home`
// (core/page_bridge.hpp) or is a chosen file entry of `state` (may be null);
// nullopt when refused.
std::optional<std::filesystem::path> page_file_to_serve(const MediaAccessState* state,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& home);

// True when the canonical path `path` is admissible and is a file entry, or
// lies in a folder entry (compared by whole components) that is not a
// protected folder.
bool is_media_path_allowed(const MediaAccessState& state, const std::filesystem::path& path);

// The `path` field of a /media query after form decoding; the error is the
// text of the 400 answer ("Failed to deserialize query string: ...").
Expected<std::string> media_query_path(std::string_view query);

// The second percent decoding of the path; the value itself when the result
// is not valid UTF-8.
std::string media_second_decode(const std::string& once);

}  // namespace zx

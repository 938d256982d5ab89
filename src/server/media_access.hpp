// The media allow-list: folders whose files /media may serve, kept in
// media_access_allowlist.json in the application data folder.
#pragma once

#include "common/expected.hpp"
#include "server/states.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

class App;

inline constexpr const char* kMediaAllowlistFile = "media_access_allowlist.json";

// The list file in the application data folder (the folder is created).
std::filesystem::path media_allowlist_path(App& app);

// Adds the folder `path` (or, unless `is_folder`, its parent) in canonical
// form and rewrites the list file; a file that exists and is admissible is
// also stored by its exact path (the entry the pages' file address admits).
// An empty folder or the root folder is never stored: either would open
// every file of the machine. The set in memory is updated whatever happens;
// the error is a failed save of the file.
Expected<void> register_media_dir(App& app, MediaAccessState& state, const std::filesystem::path& path, bool is_folder);

// A folder that no entry may admit whole: the home folder `home`, any folder
// above it, any hidden folder below it, and the data folder `data_dir` with
// everything above and below it. A file chosen in such a folder is admitted
// by its exact path only.
bool is_protected_media_folder(const std::filesystem::path& dir, const std::filesystem::path& home,
                               const std::filesystem::path& data_dir);

// A single file that may be admitted by its exact path (when its folder is a
// protected one): not in the data folder `data_dir` or below it, not hidden
// (a name beginning with "."), and not below a hidden folder of the home
// folder `home`.
bool is_admissible_media_file(const std::filesystem::path& file, const std::filesystem::path& home,
                              const std::filesystem::path& data_dir);

// Opens the canonical path `canonical` for reading, following no symbolic
// link on the way (one there means the tree changed since the path was
// resolved); -1 with errno on failure.
int open_canonical_no_links(const std::filesystem::path& canonical);

// Fills the set from the list file; a missing or damaged file loads nothing.
void load_media_allowlist(App& app, MediaAccessState& state);

// True when the canonical path `canonical` is itself an entry (a file chosen
// in a dialog or registered by a page) and admissible; a folder entry admits
// nothing here. The rule of the pages' file address for files anywhere.
bool is_chosen_media_file(const MediaAccessState& state, const std::filesystem::path& canonical);

// The file the pages' file address (convertFileSrc) serves for `path`: its
// canonical form when it lies in the file scope of the home folder `home`
// (core/page_bridge.hpp) or is a chosen file entry of `state` (may be null);
// nullopt when refused.
std::optional<std::filesystem::path> page_file_to_serve(const MediaAccessState* state,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& home);

// True when `path` is an admissible file entry (an entry of an earlier run
// may not be), or lies in a folder entry (compared by whole components)
// that is not a protected folder.
bool is_media_path_allowed(const MediaAccessState& state, const std::filesystem::path& path);

// The `path` field of a /media query after form decoding; the error is the
// text of the 400 answer ("Failed to deserialize query string: ...").
Expected<std::string> media_query_path(std::string_view query);

// The second percent decoding of the path; the value itself when the result
// is not valid UTF-8.
std::string media_second_decode(const std::string& once);

}  // namespace zx

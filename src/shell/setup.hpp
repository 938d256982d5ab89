// The set-up step: runs once on the main thread after the configured windows
// exist and before the event loop. Also the second-launch handler and the
// deep-link entry, which share the hooks below.
#pragma once

#include "auth/states.hpp"
#include "server/handles.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

class App;

// Work of other modules that the set-up step starts. An empty hook is skipped
// (with a log line where the step matters). All run on the main thread.
struct SetupHooks {
  std::function<void(App&)> load_media_allowlist;     // media allow-list into MediaAccessState
  std::function<void(App&)> start_health_reporter;    // "mainline-health" each second
  // Starts the check of a cached sign-in in the data folder (AuthState
  // already knows the folder); the result is announced by the check itself.
  std::function<void(App&, const std::filesystem::path& data_dir)> restore_cached_sign_in;
  std::function<void(App&, const std::vector<std::string>& urls)> on_open_url;        // deep links
  std::function<void(App&, const std::string& token)> handle_auth_deep_link_token;  // sign-in by token
  std::function<void(App&)> start_display_watcher;    // "displays-changed"
  // Builds the menus and installs the menu-event handler; an error ends start-up.
  std::function<Expected<void>(App&)> build_menus;
  std::function<void(App&)> fix_preferences_menu_title;
  std::function<void(App&)> confirm_quit;             // closing the controller
  std::function<void(App&, ServerHandles&)> start_local_server;
};

// Runs the set-up step. An error ends start-up.
Expected<void> app_setup(App& app, ServerHandles& handles, const SetupHooks& hooks);

// A second launch handed its arguments to this instance (main thread).
void on_second_instance(App& app, const std::vector<std::string>& args, const SetupHooks& hooks);

// URLs of the application's scheme delivered to this instance (on a cold
// start, the ones given on the command line).
void handle_deep_link_urls(App& app, const std::vector<std::string>& urls, const SetupHooks& hooks);


// ---- Pieces of the set-up step, kept pure for tests ----

// The language code for a system locale text ("en_GB.UTF-8" -> "en-gb").
std::string language_from_locale(std::string_view locale);

// The system locale text as the system gives it (LC_ALL, LC_MESSAGES, LANG).
std::string system_locale_text();

// The new content of state_io_settings.json: `content` is the file's text,
// nullopt when the file does not exist. nullopt when the file is to be left
// alone (not JSON, not an object, or it already has a non-empty language).
std::optional<std::string> settings_with_language(const std::optional<std::string>& content,
                                                  const std::string& code);

// Step 1 on a folder: creates it, reads and rewrites the settings file.
// Returns the code written, nullopt when the file was left alone or the
// write failed (the language line is logged after every write attempt).
std::optional<std::string> apply_first_run_language(const std::filesystem::path& data_dir,
                                                    const std::string& locale);

// A temporary recording file left by an earlier run.
bool is_temp_recording_file(std::string_view name);
// Removes those files from `dir`; returns how many were removed.
std::size_t remove_temp_recording_files(const std::filesystem::path& dir);

struct CacheEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type mtime;
};

inline constexpr std::chrono::seconds kAlphaCacheMaxAge{2'592'000};   // 30 days
inline constexpr std::uint64_t kAlphaCacheHighWater = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t kAlphaCacheLowWater = 1'073'741'824;   // 1 GiB

// The files to remove from the transparent-video cache, in removal order:
// first those older than 30 days (listing order), then, when the rest is
// above 2 GiB, the oldest until at most 1 GiB is left.
std::vector<std::filesystem::path> alpha_cache_prune_plan(const std::vector<CacheEntry>& entries,
                                                          std::filesystem::file_time_type now);
// Lists `cache_dir`/alpha_cache and removes what the plan says.
void prune_alpha_cache(const std::filesystem::path& cache_dir);

}  // namespace zx

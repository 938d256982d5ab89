// The application's configuration, compiled in: identity, the window table,
// what pages may ask of the shell, the folders pages may load files from,
// the deep-link scheme and the tool programs beside the executable.
#pragma once

#include "core/window_host.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

inline constexpr const char* kProductName = "Zemlox-QTV";
inline constexpr const char* kAppVersion = "1.0.1";
inline constexpr const char* kAppDescription = "Live telop broadcasting app for sports";
inline constexpr const char* kAppAuthor = "Zemlox";
inline constexpr const char* kUrlScheme = "zemlox";     // deep links and the page scheme
inline constexpr const char* kPageHost = "app";         // pages load from zemlox://app/...
inline constexpr const char* kPageOrigin = "zemlox://app";
inline constexpr const char* kVendorSite = "https://zemlox.live/";
inline constexpr const char* kReceiverTitle = "Zemlox-QTV Receiver";

struct AppContext {
  std::string product_name = kProductName;
  std::string version = kAppVersion;
  std::string identifier;  // bundle identifier
  std::string description = kAppDescription;
  std::string author = kAppAuthor;
  std::vector<WindowDef> windows;           // created at start, in this order
  std::vector<std::string> opener_scope;     // URL patterns pages may open ("https://*")
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> tool_programs;    // installed next to the executable
};

// The configuration. Pure; called once at start-up on its own thread.
AppContext generated_context();

// Builds the context on a thread with an 8 MiB stack and waits for it. Ends
// the process as start-up must when the thread cannot be made or the build
// fails inside it.
AppContext build_context_on_big_stack();

// The window table (the 14 windows, in creation order).
const std::vector<WindowDef>& window_table();
const WindowDef* find_window_spec(std::string_view label);

// Whether a page may hand `url` to the opener (the opener scope).
bool opener_allows(const AppContext& ctx, std::string_view url);
// Glob match where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a page may load the file at `path` through the file-URL
// conversion: the resolved path (symbolic links followed) must lie under the
// user's home folder or under a mount folder for removable volumes.
bool file_scope_allows(const std::filesystem::path& path, const std::filesystem::path& home);

// The folders of the file scope for `home` (home, /media, /run/media, /mnt).
std::vector<std::filesystem::path> file_scope_roots(const std::filesystem::path& home);

}  // namespace zx

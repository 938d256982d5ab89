// The application's configuration, compiled in: the window table, what
// pages may ask of the shell, the deep-link scheme and the tool programs
// beside the executable (the identity itself is core/app_identity.hpp).
#pragma once

#include "core/app_identity.hpp"
#include "core/page_bridge.hpp"
#include "core/window_host.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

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
  std::uint16_t server_port = 8080;          // the local server's, told to every page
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

// Whether a page may hand `url` to the opener (the context's opener scope;
// the rule is the page bridge's, core/page_bridge.hpp, as is the file scope).
bool opener_allows(const AppContext& ctx, std::string_view url);

}  // namespace zx

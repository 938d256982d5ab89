// Displays and window labels as the placement, launch, quit and
// display-watcher code sees them. Window work goes through the platform's
// WindowHost (core/window_host.hpp), on the main thread.
#pragma once

#include "common/expected.hpp"
#include "core/window_host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// A display as the system enumerates it; logical points.
struct DisplayRecord {
  std::uint32_t id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool is_primary = false;
};

// A display as a window query reports it: physical pixels and scale factor.
struct PhysicalMonitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

class App;
class WindowHost;

// ---- Queries and physical-pixel operations over the WindowHost -------------
// (main thread; a query that fails reads as "no").

// The display list from the window system; fails without windows.
Expected<std::vector<DisplayRecord>> list_displays(App& app);
bool window_visible(WindowHost& w, const std::string& label);
bool window_full_screen(WindowHost& w, const std::string& label);
// The window's scale factor (1 when unknown).
double window_scale(WindowHost& w, const std::string& label);
// The window's size in physical pixels.
std::optional<PhysicalSize> window_outer_size(WindowHost& w, const std::string& label);
// The display that holds the window, in physical pixels.
std::optional<PhysicalMonitor> window_monitor(WindowHost& w, const std::string& label);
// Every display and the primary one, in physical pixels.
std::vector<PhysicalMonitor> physical_monitors(WindowHost& w);
std::optional<PhysicalMonitor> physical_primary(WindowHost& w);
// Position and size in physical pixels (converted with the window's scale).
WindowError set_physical_position(WindowHost& w, const std::string& label, std::int32_t x,
                                                 std::int32_t y);
WindowError set_physical_size(WindowHost& w, const std::string& label, std::uint32_t width,
                                             std::uint32_t height);
// Logical points rounded to the window system's whole points.
WindowError set_position(WindowHost& w, const std::string& label, double x, double y);
WindowError set_size(WindowHost& w, const std::string& label, double width, double height);

// Window labels used across the window code.
namespace win {
inline constexpr const char* kMain = "main";
inline constexpr const char* kController = "controller";
inline constexpr const char* kReceiver = "receiver";
inline constexpr const char* kReceiver2 = "receiver2";
inline constexpr const char* kOutput = "output";
inline constexpr const char* kTableTelop = "table-telop";
inline constexpr const char* kMediaController = "media-controller";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kAbout = "about";
inline constexpr const char* kSponsor = "sponsor";
inline constexpr const char* kIntroController = "intro-controller";
inline constexpr const char* kShortcutsConfig = "shortcuts-config";
inline constexpr const char* kFormation = "formation";
inline constexpr const char* kLayoutEditor = "layout-editor";

// A receiver window ("receiver", "receiver2", any "receiver<N>"): an on-air
// page that keeps a web process of its own, so that a tool page's work or
// failure never stalls or takes down what is on air.
bool is_receiver(std::string_view label);

// A hidden window whose page loads only when it is first needed (shown,
// focused, navigated or asked to run a script), not at start-up. Its page
// has no work while hidden: it starts from the stored state and asks the
// running pages for the rest when it loads (the editors, About, the
// formation utility), or it is navigated when it opens (the second
// receiver). The other hidden pages work in the background from the start:
// the sport pages, the output manager, the sponsor display (linked sponsors
// go on air with the boards), the intro controller (it answers the
// controller's photo requests), the table overlay and media controller
// (shortcuts act on them).
bool page_loads_when_needed(std::string_view label);
}  // namespace win

}  // namespace zx

// Window operations and the display list as the window, placement, launch,
// quit and display-watcher code sees them. The platform layer (native/)
// implements both on the main thread; tests use fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zx {

// nullopt on success, else the platform's error text.
using WinError = std::optional<std::string>;

// A value, or the error text of a query that failed.
template <typename T>
struct Listed {
  std::optional<T> value;
  std::string error;

  static Listed ok(T v) { return Listed{std::move(v), {}}; }
  static Listed fail(std::string e) { return Listed{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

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

// What a window built at run time gets (open_new_window).
struct NewWindow {
  std::string label;
  std::string url;  // page path relative to the page root
  std::string title;
  double width = 0, height = 0;              // logical
  std::optional<double> x, y;                // logical; none: the platform places it
};

// The system's display list, in its own order, every connected display once.
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  virtual Listed<std::vector<DisplayRecord>> displays() = 0;
};

// Operations on the application's windows, found by label. Every call runs
// on the main thread. A label without a window makes operations fail and
// queries answer nullopt.
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual bool exists(const std::string& label) = 0;
  // Labels of every window, in creation order.
  virtual std::vector<std::string> labels() = 0;

  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual std::optional<bool> is_full_screen(const std::string& label) = 0;
  // The URL of the page the window shows.
  virtual std::optional<std::string> url(const std::string& label) = 0;
  virtual std::optional<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual std::optional<double> scale_factor(const std::string& label) = 0;
  // The display that holds the window; nullopt when the query fails.
  virtual std::optional<PhysicalMonitor> current_monitor(const std::string& label) = 0;

  // All displays and the primary one, as the window system reports them
  // (physical pixels). The primary may be absent (nullopt value with no error).
  virtual Listed<std::vector<PhysicalMonitor>> monitors() = 0;
  virtual Listed<std::optional<PhysicalMonitor>> primary_monitor() = 0;

  virtual WinError eval(const std::string& label, const std::string& script) = 0;
  virtual WinError show(const std::string& label) = 0;
  virtual WinError hide(const std::string& label) = 0;
  virtual WinError focus(const std::string& label) = 0;
  virtual WinError unminimize(const std::string& label) = 0;
  virtual WinError unmaximize(const std::string& label) = 0;
  // The platform's own centring on the window's display.
  virtual WinError center(const std::string& label) = 0;
  virtual WinError set_title(const std::string& label, const std::string& title) = 0;
  virtual WinError set_size(const std::string& label, double width, double height) = 0;       // logical
  virtual WinError set_position(const std::string& label, double x, double y) = 0;            // logical
  virtual WinError set_physical_size(const std::string& label, std::uint32_t w, std::uint32_t h) = 0;
  virtual WinError set_physical_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  virtual WinError set_full_screen(const std::string& label, bool on) = 0;
  virtual WinError set_always_on_top(const std::string& label, bool on) = 0;
  virtual WinError create(const NewWindow& spec) = 0;

  // The receiver's raised level (above panels and the menu bar) and back.
  virtual void raise_above_menubar(const std::string& label) = 0;
  virtual void restore_normal_level(const std::string& label) = 0;
  // One diagnostics line on the window's state.
  virtual void log_state(const std::string& label, const std::string& tag) = 0;
};

// The page text that replaces a window's page without a history entry:
// window.location.replace('/' + path), with the path quoted as a JSON string
// literal so no page input is ever pasted into script text. Leading slashes
// of `path` are dropped: the page stays under the page root.
std::string navigate_script(const std::string& path);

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
}  // namespace win

}  // namespace zx

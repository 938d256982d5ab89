// The platform's windows, as the core sees them. Every window is found by its
// label; a label that has no window is a normal outcome (the call answers
// "no such window" and changes nothing). native/ implements this over GTK;
// tests use a fake.
//
// Threading: every member runs on the main thread only.
// Units: positions and sizes are logical points unless a name says physical.
#pragma once

#include "common/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zx {

// One window to build: a row of the window table, or a window opened later.
struct WindowDef {
  std::string label;
  std::string url;  // page path relative to the page root ("baseball/receiver.html?output=2")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;  // no position: the system places the window
  std::optional<double> y;
  bool center = false;  // centred on the screen (ignored when x and y are given)
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool first_click_acts = false;
};

// What a window is now.
struct WindowState {
  std::string label;
  std::string url;  // the page's current address
  std::string title;
  int x = 0, y = 0;           // outer top-left, logical points
  int width = 0, height = 0;  // inner size, logical points
  double scale = 1.0;         // scale factor of the window's display
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  bool keep_above = false;
  bool minimized = false;
  bool focused = false;  // has the keyboard focus
  // The window's page waits to be first needed (`url` is the page it will
  // load); nothing runs in it yet.
  bool page_deferred = false;
  // How the window is drawn: whether it has an alpha channel, whether the
  // colour behind its page is the dark one, and the road its page takes to
  // the screen ("direct", "layers"; "gpu" with a GPU; empty when the host
  // cannot tell).
  bool transparent = false;
  bool dark = false;
  std::string road;
};

// One display, in the platform's enumeration order (the same order wherever
// displays are numbered, capture included).
struct Monitor {
  std::uint32_t id = 0;       // stable for the run; never 0 (0 means "unknown")
  std::string name;           // connector or model name, may be empty
  int x = 0, y = 0;           // origin in the desktop, logical points
  int width = 0, height = 0;  // logical points
  // The part not reserved by panels or bars, logical points.
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1.0;
  bool primary = false;
};

enum class WindowBackground { Dark, Transparent };

// Result of an operation: success, or the error text.
using WindowError = Expected<void>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Labels of the existing windows, in creation order.
  virtual std::vector<std::string> labels() const = 0;
  virtual bool exists(const std::string& label) const = 0;
  virtual std::optional<WindowState> state(const std::string& label) const = 0;

  // Builds a window with its page. Error when the label is taken or the
  // window cannot be built.
  virtual WindowError create(const WindowDef& def) = 0;

  // Loads `url` (relative to the page root) in the window.
  virtual WindowError navigate(const std::string& label, const std::string& url) = 0;
  // Runs `script` in the window's page, without waiting for it.
  virtual WindowError eval(const std::string& label, const std::string& script) = 0;
  // Runs `script` as the body of an async function (so `return await x`
  // works) and hands its JSON-convertible result, or the error text, to
  // `done` on the main thread. For diagnostics and tests.
  virtual void eval_with_result(const std::string& label, const std::string& script,
                                std::function<void(bool ok, const nlohmann::ordered_json& value_or_error)> done) = 0;

  virtual WindowError show(const std::string& label) = 0;
  virtual WindowError hide(const std::string& label) = 0;
  // Gives the keyboard focus and brings the window to the front.
  virtual WindowError focus(const std::string& label) = 0;
  virtual WindowError minimize(const std::string& label) = 0;
  virtual WindowError unminimize(const std::string& label) = 0;
  virtual WindowError unmaximize(const std::string& label) = 0;
  // Asks the window to close as its close button would: close handlers run
  // and may keep it open (see on_close_requested).
  virtual WindowError close(const std::string& label) = 0;
  // A press on a page's drag region: the window follows the pointer until
  // the button is released. `x`, `y`: the pointer's screen position at the
  // press. A button already released moves nothing.
  virtual WindowError begin_move_drag(const std::string& label, int x, int y) = 0;
  // Closes the window at once; close handlers do not run.
  virtual WindowError destroy(const std::string& label) = 0;

  virtual WindowError set_title(const std::string& label, const std::string& title) = 0;
  virtual WindowError set_position(const std::string& label, int x, int y) = 0;
  virtual WindowError set_size(const std::string& label, int width, int height) = 0;
  // Centred on the display that holds it (the system's own centring).
  virtual WindowError center(const std::string& label) = 0;
  virtual WindowError set_fullscreen(const std::string& label, bool on) = 0;
  // The raised level: kept above every other window.
  virtual WindowError set_keep_above(const std::string& label, bool on) = 0;
  virtual WindowError set_decorations(const std::string& label, bool on) = 0;
  // The colour behind the page: dark (#0d0d0d) or fully transparent.
  virtual WindowError set_background(const std::string& label, WindowBackground bg) = 0;
  // Calls `done` on the main thread once the window has been drawn again
  // (everything asked of it before this call included) and the display
  // server holds that drawing. A window that is not shown, or a host that
  // cannot tell, calls it at once. Main thread only.
  virtual void after_repaint(const std::string& label, std::function<void()> done) {
    (void)label;
    done();
  }
  // Stacking: `label` directly below `above`, or to the top.
  virtual WindowError order_below(const std::string& label, const std::string& above) = 0;
  virtual WindowError raise(const std::string& label) = 0;

  // The displays; empty when they cannot be read.
  virtual std::vector<Monitor> monitors() const = 0;
  // Index into monitors() of the display that holds the window.
  virtual std::optional<std::size_t> monitor_of(const std::string& label) const = 0;

  // Minimises every window of the application / brings them back.
  virtual void hide_app() = 0;
  virtual void unhide_app() = 0;
  // Label of the window that has the keyboard focus, if any.
  virtual std::optional<std::string> focused_window() const = 0;

  // Handlers. A close handler returns true to let the close go on, false to
  // keep the window; handlers added to one window run in order and the first
  // false wins. Handlers stay until the window is gone.
  virtual void on_close_requested(const std::string& label, std::function<bool()> handler) = 0;
  virtual void on_focus(const std::string& label, std::function<void()> handler) = 0;
  // The set of displays or their geometry changed.
  virtual void on_displays_changed(std::function<void()> handler) = 0;
  // The application became active (one of its windows got the focus while
  // none had it); the argument is that window's label.
  virtual void on_app_activated(std::function<void(const std::string& label)> handler) = 0;
};

}  // namespace zx

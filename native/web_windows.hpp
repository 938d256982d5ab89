// The application's windows: one GtkWindow with one WebKitWebView each, all
// views sharing one web context and one persistent website data store, so
// that local storage and broadcast channels reach every window. Pages load
// from zemlox://app/ (native/app_scheme.hpp); the page interface is injected
// into each page, and its calls and the events for it are handed to the page
// bridge as text (core/page_bridge.hpp).
#pragma once

#include "native/input_order.hpp"
#include "shell/app_config.hpp"
#include "shell/view_road.hpp"
#include "shell/web_process_priority.hpp"
#include "core/window_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {
class App;
class PageBridge;
}  // namespace zx

namespace zx::native {

// How the web views put their pictures on the screen.
//  - Gpu: WebKit's defaults (layers composited on the GPU, handed over as
//    DMA-BUF buffers).
//  - SharedMemory (no GPU render node): the views that need layers (the
//    transparent ones) paint them with Skia on the processor and composite
//    them with Mesa's software GL into shared-memory buffers; the others
//    have no layers and no GL work, painted straight into the view's
//    backing store (see WebWindows::create).
enum class ViewDrawing { Gpu, SharedMemory };

// Chooses the drawing for this machine and sets WebKit's environment for it
// (a setting the user gave is kept). Called before GTK starts, once.
ViewDrawing choose_view_drawing();

class WebWindows final : public WindowHost {
 public:
  WebWindows(App& app, PageBridge& bridge, AppContext ctx, GtkApplication* gtk_app, ViewDrawing drawing);
  ~WebWindows() override;

  // WindowHost
  std::vector<std::string> labels() const override;
  // The toplevel of a window (for dialogs it owns); null when there is none.
  GtkWindow* toplevel(const std::string& label) const;
  bool exists(const std::string& label) const override;
  std::optional<WindowState> state(const std::string& label) const override;
  WindowError create(const WindowDef& def) override;
  WindowError navigate(const std::string& label, const std::string& url) override;
  WindowError eval(const std::string& label, const std::string& script) override;
  void eval_with_result(const std::string& label, const std::string& script,
                        std::function<void(bool, const nlohmann::ordered_json&)> done) override;
  WindowError show(const std::string& label) override;
  WindowError hide(const std::string& label) override;
  WindowError focus(const std::string& label) override;
  WindowError minimize(const std::string& label) override;
  WindowError unminimize(const std::string& label) override;
  WindowError unmaximize(const std::string& label) override;
  WindowError close(const std::string& label) override;
  WindowError begin_move_drag(const std::string& label, int x, int y) override;
  WindowError destroy(const std::string& label) override;
  WindowError set_title(const std::string& label, const std::string& title) override;
  WindowError set_position(const std::string& label, int x, int y) override;
  WindowError set_size(const std::string& label, int width, int height) override;
  WindowError center(const std::string& label) override;
  WindowError set_fullscreen(const std::string& label, bool on) override;
  WindowError set_keep_above(const std::string& label, bool on) override;
  WindowError set_decorations(const std::string& label, bool on) override;
  WindowError set_background(const std::string& label, WindowBackground bg) override;
  void after_repaint(const std::string& label, std::function<void()> done) override;
  WindowError order_below(const std::string& label, const std::string& above) override;
  WindowError raise(const std::string& label) override;
  std::vector<Monitor> monitors() const override;
  std::optional<std::size_t> monitor_of(const std::string& label) const override;
  void hide_app() override;
  void unhide_app() override;
  std::optional<std::string> focused_window() const override;
  void on_close_requested(const std::string& label, std::function<bool()> handler) override;
  void on_focus(const std::string& label, std::function<void()> handler) override;
  void on_displays_changed(std::function<void()> handler) override;
  void on_app_activated(std::function<void(const std::string&)> handler) override;

  // Builds every window of the configuration, in table order.
  void create_configured_windows();

  struct Win;  // one window with its view

 private:
  friend struct WebWindowsCallbacks;
  Win* find(const std::string& label) const;
  // The view whose web process a new tool view joins; null when none is left.
  WebKitWebView* process_anchor() const;
  // Loads `url` into the view, noting the web processes its first page
  // started and lowering the tool windows' one (shell/web_process_priority).
  void load_page(Win* w, const std::string& url);
  // `live`: the web processes running now (ascending).
  void note_page_processes(const std::string& label, std::vector<int> started, const std::vector<int>& live);
  void dispatch_event(const std::string& event, const nlohmann::ordered_json& payload);
  void handle_page_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget(Win* w);
  void focus_changed();
  void finish_repaint_wait(Win* w);
  // Starts watching the window's next drawing for its repaint waiters.
  void arm_repaint_wait(Win* w);
  // Without a GPU: puts the view on `road` (settings and the colour behind
  // the page), holding a shown window's picture until the page has drawn
  // through it; end_road_change lets the window show the view again.
  void apply_road(Win* w);
  void change_road(Win* w, ViewRoad road);
  void run_for_road(Win* w, const std::string& script, unsigned turn, bool last);
  // Called with each drawing of the window during a change; true when this
  // drawing ended it.
  bool road_drawn(Win* w, cairo_t* cr);
  // Ends a change: the window shows the view again (release_hold keeps the
  // mark's state, end_road_change also takes the mark away).
  void end_road_change(Win* w);
  void release_hold(Win* w);
  // While the hold lasts, the page drawn apart from either road (a
  // snapshot) becomes the window's picture, one after another.
  void bridge_next(Win* w, unsigned turn);
  void bridge_drawn(Win* w, cairo_surface_t* page);
  // Held pages of hidden windows: loaded once the first shown window painted.
  void ask_painted(WebKitWebView* view);
  void release_held_pages();
  void load_held(Win* w);
  std::string first_shown_label() const;

  App& app_;
  PageBridge& bridge_;
  AppContext ctx_;
  GtkApplication* gtk_app_;
  ViewDrawing drawing_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Win>> windows_;
  std::vector<std::function<void()>> display_handlers_;
  std::vector<std::function<void(const std::string&)>> activation_handlers_;
  std::vector<std::string> hidden_by_app_;
  bool app_active_ = false;
  bool focus_check_pending_ = false;
  std::size_t sink_id_ = 0;
  gulong monitors_changed_id_ = 0;
  // Keys and presses reach each page in the order they were made.
  std::unique_ptr<InputOrder> input_order_;
  bool hold_hidden_pages_ = false;
  bool held_released_ = false;
  // The web processes each window's first page started (latest per label).
  std::vector<PageProcessNote> page_processes_;
  bool receiver_joined_logged_ = false;
  guint hold_timeout_ = 0;
  guint paint_poll_ = 0;
  GCancellable* paint_cancel_ = nullptr;
  GCancellable* road_cancel_ = nullptr;  // ends the road changes' waits with the windows
};

}  // namespace zx::native

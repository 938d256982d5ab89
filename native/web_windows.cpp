#include "native/web_windows.hpp"

#include "common/descriptors.hpp"

#include "common/priority.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/navigation.hpp"
#include "core/page_bridge.hpp"
#include "native/app_menu.hpp"
#include "native/app_scheme.hpp"
#include "native/road_change.hpp"
#include "native/script_dialogs.hpp"
#include "shell/menu.hpp"
#include "shell/view_road.hpp"
#include "shell/web_process_priority.hpp"
#include "shell/windows.hpp"
#include "shell/x11_limits.hpp"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zx::native {

extern const char* const kPageInterfaceJs;

namespace {

// Turns one of WebKit's named features on or off; nothing changes where the
// WebKit build lacks it.
void set_feature(WebKitSettings* settings, const char* id, bool on) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(f), id) == 0) webkit_settings_set_feature_enabled(settings, f, on);
  }
  webkit_feature_list_unref(all);
}

// Lets a receiver's animations ask for a frame rate of their own (the
// `frameRate` option of element.animate): a graphic that turns at the
// capture's 30 pictures a second is not painted twice for every picture
// read.
void allow_animation_frame_rates(WebKitSettings* settings) {
  set_feature(settings, "WebAnimationsCustomFrameRate", true);
}

std::string page_url(const std::string& relative) {
  std::string r = relative;
  while (r.rfind("../", 0) == 0) r.erase(0, 3);
  while (!r.empty() && r.front() == '/') r.erase(0, 1);
  return std::string(kPageOrigin) + "/" + r;
}

bool is_own_page(const char* uri) { return uri && PageBridge::is_own_page(uri); }

constexpr const char* kMainlineHealthEvent = "mainline-health";
constexpr gint64 kReportRepeatUs = 10'000'000;

// The receiver's dark background (#0d0d0d), behind the page or in it.
constexpr GdkRGBA kDarkBackground = {0.051, 0.051, 0.051, 1.0};
constexpr GdkRGBA kClearBackground = {0, 0, 0, 0};

// Longest hold of a window's picture while its view changes road: past it
// the window shows whatever the view has (a page that no longer draws),
// blank as often as not. The first change to layers in a process compiles
// the software GL's shaders and paints the whole page again: 3-8 s with
// every core busy, more under heavier load. A page that loads anew ends the
// hold at once (the mark went with the old one).
constexpr guint kRoadChangeWaitMs = 20000;

// The least time between two asks for a picture of the page while a road
// change holds the window (WebWindows::bridge_next): up to 20 pictures a
// second on air meanwhile.
constexpr gint64 kBridgeSpacingUs = 50000;

// One answer about a view's road change; ignored once the windows are gone
// (`cancel`) or a later change began (`turn`).
struct RoadWait {
  WebWindows* owner;
  std::string label;
  unsigned turn;
  GCancellable* cancel;
  ~RoadWait() {
    if (cancel) g_object_unref(cancel);
  }
};


// Runs `script` as the body of a function in the view's page, not waiting
// for it.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_call_async_javascript_function(view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// What the window shows now, as one picture read back from the X server
// (device pixels; a window with an alpha channel is read from its own
// pixmap, whole even where it lies off the screen); null when it cannot be
// read.
cairo_surface_t* window_picture(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return nullptr;
  const int scale = gdk_window_get_scale_factor(gw);
  const int width = gdk_window_get_width(gw) * scale, height = gdk_window_get_height(gw) * scale;
  if (width <= 0 || height <= 0) return nullptr;
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), 0, 0, unsigned(width), unsigned(height),
                            AllPlanes, ZPixmap);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!image) return nullptr;
  cairo_surface_t* picture = nullptr;
  if (image->bits_per_pixel == 32) {
    picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(picture);
    unsigned char* dst = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const bool opaque = image->depth != 32;  // the fourth byte is no alpha
    for (int y = 0; y < height; ++y) {
      unsigned char* row = dst + std::size_t(y) * std::size_t(stride);
      std::memcpy(row, image->data + std::size_t(y) * std::size_t(image->bytes_per_line), std::size_t(width) * 4);
      if (opaque) {
        for (int x = 0; x < width; ++x) row[x * 4 + 3] = 255;
      }
    }
    cairo_surface_mark_dirty(picture);
    cairo_surface_set_device_scale(picture, scale, scale);
  }
  XDestroyImage(image);
  return picture;
}

}  // namespace

bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// Without a GPU render node, WebKit's defaults composite every view's layers
// through software GL and hand whole frames over as buffers the X server
// composites again: about twice the memory, and a busy X server. Instead
// the layers are painted by Skia on the processor and the frames handed
// over in shared memory, and only the views that need layers have them
// (WebWindows::create). WebKit's other shared-memory
// road, the one WEBKIT_DISABLE_DMABUF_RENDERER=1 takes for every view,
// blends each repaint over the last picture instead of replacing it: on a
// transparent page a moving graphic leaves a trail of every place it was,
// and the window's own background never shows. So that switch is not set.
ViewDrawing choose_view_drawing() {
  if (has_render_node()) return ViewDrawing::Gpu;
  setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 0);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // GTK draws each window's repaint in the application's own memory and
  // sends the X server the finished area once. Its default, a server-side
  // pixmap per repaint into which a composited view's whole frame is
  // uploaded and blended, kept the X server busier than all our processes
  // together and held a moving receiver to a few pictures a second.
  setenv("GDK_RENDERING", "image", 0);
  return ViewDrawing::SharedMemory;
}

// ---- one window ----

struct WebWindows::Win {
  WebWindows* owner = nullptr;
  std::string label;
  // The main line's last report given to the page now loaded, and when
  // (monotonic µs).
  std::string last_report;
  gint64 last_report_at = 0;
  WindowDef def;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::vector<std::function<bool()>> close_handlers;
  std::vector<std::function<void()>> focus_handlers;
  int req_x = 0, req_y = 0;
  bool has_position = false;
  bool keep_above = false;
  bool fullscreen = false;
  bool minimized = false;
  bool decorated = true;
  bool transparent = false;
  WindowBackground background = WindowBackground::Transparent;
  bool dark = false;  // background painted dark instead of clear
  // Without a GPU: the road the view's page takes to the screen now
  // (shell/view_road.hpp). While it changes on a shown window
  // (`road_changing`), the window keeps showing the picture it had before
  // (`held_picture`, read back from the display server) until the view has
  // drawn the page as it is through the new road (native/road_change.hpp),
  // so that neither a blank view nor an old picture of that road shows.
  ViewRoad road = ViewRoad::Layers;
  bool road_changing = false;
  cairo_surface_t* held_picture = nullptr;
  unsigned road_turn = 0;  // counts changes: an answer about an older one is ignored
  guint road_timeout = 0;
  // The mark the page shows for the change under way: asked for, drawn
  // (then asked away), or unknown when the drawing cannot be read.
  enum class Mark { Idle, Asked, Seen, Unreadable } mark = Mark::Idle;
  std::uint32_t mark_colour = 0;
  // The held picture shows only background where the mark goes: the first
  // drawing with the mark is shown with the mark painted out.
  bool corner_was_background = false;
  // The drawing that showed the page through the new road covered only part
  // of the window (the rest would keep the held picture, an older page
  // beside the new one): the change ends with the next whole drawing.
  bool end_when_whole = false;
  // Moving onto layers, the page keeps its dark background until the change
  // ends: on the direct road a clear one leaves each older picture of the
  // page under the next (a moving element draws a trail), and the pictures
  // of the page shown meanwhile would show it.
  bool clear_after_hold = false;
  bool pulse = false;  // moved onto layers: every page it loads asks for animation frames
  // The page's animation frames are kept coming through the change
  // (keep_frames_script): the pictures of the page shown meanwhile move.
  bool frames_kept = false;
  // The window is being drawn into memory (view_picture): its drawing
  // handlers leave the change and the repaint waiters alone.
  bool drawing_apart = false;
  gint64 road_change_began = 0;  // monotonic µs: the hold's start, for its log line
  // The pictures of the page shown during the hold (WebWindows::bridge_next):
  // the one asked for (`bridge_asked`, monotonic µs), how many came, the
  // longest wait between two of them, and the background they go on (the
  // one the window showed when the hold began).
  bool bridge_pending = false;
  gint64 bridge_asked = 0, bridge_last = 0, bridge_longest = 0, bridge_first = 0;
  unsigned bridge_count = 0;
  bool bridge_dark = false;
  bool gone = false;
  // Whether the view was ever given a page to load (its web process is
  // noted at the first: load_page).
  bool page_started = false;
  // The page of a hidden window not loaded yet: once the launcher painted,
  // or when first needed (`on_demand`).
  std::string held_url;
  bool on_demand = false;
  // Waiting for the next drawing of the window (after_repaint): the
  // callers, whether the window has been drawn since they asked, and the
  // frame clock's after-paint handler while any wait.
  std::vector<std::function<void()>> repaint_waiters;
  bool drawn_for_waiters = false;
  GdkFrameClock* repaint_clock = nullptr;
  gulong after_paint_id = 0;
  // Scripts asked of a held page, run once the page has loaded.
  std::vector<std::pair<std::string, std::function<void(bool, const nlohmann::ordered_json&)>>> after_load;
};

struct WebWindowsCallbacks {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    // Copy: a handler may add handlers or close other windows.
    auto handlers = w->close_handlers;
    for (auto& h : handlers) {
      if (!h()) return TRUE;  // keep the window
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    if (w->owner->input_order_) w->owner->input_order_->remove(w->window);
    if (!w->gone) w->owner->forget(w);
    w->owner->end_road_change(w);
    // Nothing more is drawn: whoever waits for a drawing goes on.
    if (w->after_paint_id || !w->repaint_waiters.empty()) w->owner->finish_repaint_wait(w);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    auto handlers = w->focus_handlers;
    WebWindows* owner = w->owner;
    const std::string label = w->label;
    if (!owner->app_active_) {
      owner->app_active_ = true;
      auto act = owner->activation_handlers_;
      for (auto& h : act) h(label);
    }
    for (auto& h : handlers) h();
    return FALSE;
  }

  // Runs before the window's own key handling, which activates the menu
  // accelerators before the page sees the key.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    const bool ctrl = (ev->state & GDK_CONTROL_MASK) != 0;
    const bool super = (ev->state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
    const char32_t key = gdk_keyval_to_unicode(ev->keyval);
    return launcher_swallows_key(w->label, key, ctrl, super) ? TRUE : FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    w->owner->focus_changed();
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    if (ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) w->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (ev->changed_mask & GDK_WINDOW_STATE_ABOVE) w->keep_above = ev->new_window_state & GDK_WINDOW_STATE_ABOVE;
    return FALSE;
  }

  // Transparent windows paint their own background: clear, or dark.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (w->dark) {
      cairo_set_source_rgba(cr, 0.051, 0.051, 0.051, 1.0);
    } else {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  // What the window shows now, drawn again into memory as GTK draws it (its
  // background and the view's last picture: on the direct road the view's
  // own copy of the page); null when it cannot be drawn. Reading it back
  // from the display server instead holds the shell still for as long as a
  // busy server takes to answer.
  static cairo_surface_t* view_picture(WebWindows::Win* w) {
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (!gw) return nullptr;
    const int scale = gdk_window_get_scale_factor(gw);
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    if (width <= 0 || height <= 0) return nullptr;
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(picture, scale, scale);
    cairo_t* cr = cairo_create(picture);
    w->drawing_apart = true;
    gtk_widget_draw(w->window, cr);
    w->drawing_apart = false;
    cairo_destroy(cr);
    cairo_surface_flush(picture);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(picture);
      return nullptr;
    }
    return picture;
  }

  // After the view has drawn. While the view changes road, the window's
  // picture from before covers it: the view goes on drawing underneath (the
  // engine paces its frames by the shell's drawing of them), and what it
  // draws is read to learn when it shows the page through the new road.
  static gboolean on_drawn(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    if (w->drawing_apart) return FALSE;
    if ((w->road_changing || w->mark != WebWindows::Win::Mark::Idle) && w->owner->road_drawn(w, cr)) {
      return FALSE;  // the change just ended with this drawing
    }
    if (w->held_picture) {
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, w->held_picture, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      return FALSE;
    }
    if (!w->repaint_waiters.empty()) w->drawn_for_waiters = true;
    return FALSE;
  }

  // The end of a frame: the window's drawing has been handed to the X
  // server. Once the server has carried it out (a round trip), whoever
  // waited for it is told.
  static void on_after_paint(GdkFrameClock*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    if (!w->drawn_for_waiters) return;
    w->owner->finish_repaint_wait(w);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    w->owner->handle_page_message(w, value, reply);
    return TRUE;
  }

  // window.close() that reached WebKit itself: the same as the close button.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    gtk_window_close(GTK_WINDOW(w->window));
  }

  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* req, gpointer) {
    // Camera and microphone for the application's own pages only.
    if (is_own_page(webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(req);
    } else {
      webkit_permission_request_deny(req);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindows::Win*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) w->last_report.clear();
    if (event == WEBKIT_LOAD_COMMITTED && w->road_changing) w->owner->end_road_change(w);
    if (event == WEBKIT_LOAD_FINISHED && w->pulse && w->held_url.empty()) run_script(view, start_layers_pulse_script());
    if (event != WEBKIT_LOAD_FINISHED || w->after_load.empty() || !w->held_url.empty()) return;
    auto waiting = std::move(w->after_load);
    w->after_load.clear();
    for (auto& [script, done] : waiting) w->owner->eval_with_result(w->label, script, std::move(done));
  }

  static void on_monitors_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<WebWindows*>(data);
    auto handlers = self->display_handlers_;
    for (auto& h : handlers) h();
  }
};

// ---- WebWindows ----

WebWindows::WebWindows(App& app, PageBridge& bridge, AppContext ctx, GtkApplication* gtk_app, ViewDrawing drawing)
    : app_(app), bridge_(bridge), ctx_(std::move(ctx)), gtk_app_(gtk_app), drawing_(drawing) {
  // One persistent data store for every window: local storage and
  // broadcast channels reach all of them and survive restarts.
  const std::string data = (app.paths().data_dir / "webkit").string();
  const std::string cache = (app.paths().cache_dir / "webkit").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // Each web process gives back what its pages no longer use (caches,
  // collected script heaps, freed allocator pages) once it holds more than
  // a third of 300 MiB, and drops compiled code and decoded images too
  // above 240 MiB. The default limit is a share of the machine's memory,
  // which the tool pages' process never reaches, so it kept every freed
  // page. No process is ever ended for its size. The check runs every 30 s
  // (WebKit's own period): each check reads the process's whole memory
  // map, which every 5 s made still air cost each web process the better
  // part of a percent of a core.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 300);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Every page comes from the application itself: no page is kept for going
  // back, and the memory caches stay small.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(web_context_, app_);
  // Comes just before each web process starts: whatever a library opened
  // without close-on-exec is marked now, so the new process inherits
  // nothing of ours (the engine hands it its own channel explicitly).
  g_signal_connect(web_context_, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark_descriptors_cloexec(); }), nullptr);

  sink_id_ = app_.add_event_sink([this](const std::string& event, const json& payload) {
    app_.main_thread().post([this, event, payload] { dispatch_event(event, payload); });
  });
  monitors_changed_id_ = g_signal_connect(gdk_screen_get_default(), "monitors-changed",
                                          G_CALLBACK(WebWindowsCallbacks::on_monitors_changed), this);
  input_order_ = std::make_unique<InputOrder>(gtk_app_);
}

WebWindows::~WebWindows() {
  held_released_ = true;
  if (road_cancel_) {
    g_cancellable_cancel(road_cancel_);
    g_object_unref(road_cancel_);
    road_cancel_ = nullptr;
  }
  if (hold_timeout_) g_source_remove(hold_timeout_);
  if (paint_poll_) g_source_remove(paint_poll_);
  if (paint_cancel_) {
    g_cancellable_cancel(paint_cancel_);
    g_object_unref(paint_cancel_);
  }
  app_.remove_event_sink(sink_id_);
  input_order_.reset();
  if (monitors_changed_id_) g_signal_handler_disconnect(gdk_screen_get_default(), monitors_changed_id_);
  for (auto& w : windows_) {
    if (!w->gone) {
      w->gone = true;
      gtk_widget_destroy(w->window);
    }
  }
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
}

WebWindows::Win* WebWindows::find(const std::string& label) const {
  for (const auto& w : windows_) {
    if (!w->gone && w->label == label) return w.get();
  }
  return nullptr;
}

WebKitWebView* WebWindows::process_anchor() const {
  for (const auto& w : windows_) {
    if (!w->gone && w->view && !win::is_receiver(w->label)) return w->view;
  }
  return nullptr;
}

void WebWindows::forget(Win* w) {
  w->gone = true;
  // The record is kept until the shell ends: signal handlers may still hold it.
}

std::vector<std::string> WebWindows::labels() const {
  std::vector<std::string> out;
  for (const auto& w : windows_) {
    if (!w->gone) out.push_back(w->label);
  }
  return out;
}

bool WebWindows::exists(const std::string& label) const { return find(label) != nullptr; }

GtkWindow* WebWindows::toplevel(const std::string& label) const {
  Win* w = find(label);
  return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

void WebWindows::create_configured_windows() {
  // Every window exists from the start, but the hidden ones are realised
  // and their pages load only once the first shown window (the launcher)
  // has painted: they would otherwise compete with it for the processor,
  // and most share its web process.
  const std::string first_label = first_shown_label();
  hold_hidden_pages_ = !first_label.empty();
  std::string layered, direct;
  for (const auto& def : ctx_.windows) {
    if (auto built = create(def); !built.ok()) log_line("[Windows]", "cannot build " + def.label + ": " + built.error());
    const Win* w = find(def.label);
    std::string& list = w && w->road == ViewRoad::Direct ? direct : layered;
    list += (list.empty() ? "" : " ") + def.label;
  }
  if (drawing_ == ViewDrawing::SharedMemory) {
    log_line("[Windows]", "no GPU render node: the views draw in shared memory; composited layers: " + layered +
                              "; painted directly: " + direct + " (a receiver is painted directly while its background is dark)");
  } else {
    log_line("[Windows]", "the views draw on the GPU (DMA-BUF)");
  }
  Win* first = hold_hidden_pages_ ? find(first_label) : nullptr;
  if (!first) {
    release_held_pages();
    return;
  }
  paint_cancel_ = g_cancellable_new();
  // However the launcher fares, the other pages load after this long.
  hold_timeout_ = g_timeout_add_seconds(
      15,
      [](gpointer self) {
        static_cast<WebWindows*>(self)->hold_timeout_ = 0;
        static_cast<WebWindows*>(self)->release_held_pages();
        return G_SOURCE_REMOVE;
      },
      this);
  ask_painted(first->view);
}

// Asks the page whether it has painted its first content (Paint Timing's
// first contentful paint: the launcher's first splash letter, not only its
// empty panel), every 20 ms until it has; then the held pages load.
void WebWindows::ask_painted(WebKitWebView* view) {
  static constexpr const char* kPainted =
      "return performance.getEntriesByName('first-contentful-paint').length > 0;";
  webkit_web_view_call_async_javascript_function(
      view, kPainted, -1, nullptr, nullptr, nullptr, paint_cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (err) {
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(err);
          if (cancelled) return;  // the windows are gone
        }
        auto* self = static_cast<WebWindows*>(data);
        const bool painted = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (self->held_released_) return;
        if (painted) {
          self->release_held_pages();
          return;
        }
        self->paint_poll_ = g_timeout_add(
            20,
            [](gpointer d) {
              auto* me = static_cast<WebWindows*>(d);
              me->paint_poll_ = 0;
              Win* w = me->find(me->first_shown_label());
              if (w) {
                me->ask_painted(w->view);
              } else {
                me->release_held_pages();
              }
              return G_SOURCE_REMOVE;
            },
            self);
      },
      this);
}

std::string WebWindows::first_shown_label() const {
  for (const auto& d : ctx_.windows) {
    if (d.visible) return d.label;
  }
  return {};
}

void WebWindows::release_held_pages() {
  if (held_released_) return;
  held_released_ = true;
  hold_hidden_pages_ = false;
  if (hold_timeout_) g_source_remove(hold_timeout_);
  if (paint_poll_) g_source_remove(paint_poll_);
  hold_timeout_ = paint_poll_ = 0;
  for (auto& w : windows_) {
    if (w->gone) continue;
    gtk_widget_realize(w->window);
    if (!w->on_demand || !w->after_load.empty()) load_held(w.get());
  }
  // The processes noted while the launcher started take their priorities
  // now, when no held page's load has given them already.
  if (!page_processes_.empty()) {
    const PageProcessNote first = page_processes_.front();
    note_page_processes(first.label, first.started, own_web_processes());
  }
}

void WebWindows::load_held(Win* w) {
  if (w->held_url.empty()) return;
  const std::string url = std::move(w->held_url);
  w->held_url.clear();
  load_page(w, url);
}

void WebWindows::load_page(Win* w, const std::string& url) {
  if (w->page_started) {
    webkit_web_view_load_uri(w->view, url.c_str());
    return;
  }
  w->page_started = true;
  // The engine starts a view's web process inside its first load (none for
  // a view that joins a related view's process): the processes that
  // appear during the call are this page's.
  const std::vector<int> before = own_web_processes();
  webkit_web_view_load_uri(w->view, url.c_str());
  const std::vector<int> after = own_web_processes();
  note_page_processes(w->label, started_between(before, after), after);
}

void WebWindows::note_page_processes(const std::string& label, std::vector<int> started, const std::vector<int>& live) {
  auto it = std::find_if(page_processes_.begin(), page_processes_.end(),
                         [&](const PageProcessNote& n) { return n.label == label; });
  if (it == page_processes_.end()) it = page_processes_.insert(page_processes_.end(), PageProcessNote{label, {}});
  it->started = std::move(started);
  const bool new_receiver = win::is_receiver(label) && !it->started.empty();
  // Until the launcher has painted, its web process (the one the tool pages
  // join) keeps the application's priority: lowered while it starts, a busy
  // machine held the launcher's first picture back by seconds.
  if (!held_released_) return;

  WebPriorityPlan plan = plan_web_priorities(page_processes_);
  // Only web processes still running: a number noted for one that ended may
  // since belong to another program.
  for (auto* pids : {&plan.lower, &plan.receivers}) {
    std::erase_if(*pids, [&](int pid) { return !std::binary_search(live.begin(), live.end(), pid); });
  }
  bool lowered = false;
  std::string refused;
  for (int pid : plan.lower) {
    const int changed = lower_process_priority(pid, kBackgroundNice);
    lowered = lowered || changed > 0;
    if (changed < 0) refused += (refused.empty() ? "" : " ") + std::to_string(pid);
  }
  if (plan.receiver_joined && !receiver_joined_logged_) {
    receiver_joined_logged_ = true;
    log_line("[WebWindows]", "a receiver's page joined a web process already running: no further web process lowered");
  }
  if (!lowered && refused.empty() && !new_receiver) return;
  // What each process runs at now: "<pid> at nice <n>, ...".
  auto with_nice = [](const std::vector<int>& pids) {
    std::string out;
    for (int pid : pids) {
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
      out += (out.empty() ? "" : ", ") + std::to_string(pid) + " at nice " + (errno ? std::string("?") : std::to_string(nice));
    }
    return out.empty() ? std::string("none yet") : out;
  };
  std::string line = "web process priority: tool windows' " + with_nice(plan.lower);
  if (!refused.empty()) line += " (could not lower " + refused + ")";
  line += "; receivers' " + with_nice(plan.receivers);
  log_line("[WebWindows]", line);
}

WindowError WebWindows::create(const WindowDef& def) {
  if (def.label.empty()) return Unexpected{std::string("a window needs a label")};
  if (find(def.label)) return Unexpected{"a window labelled " + def.label + " already exists"};
  auto owned = std::make_unique<Win>();
  Win* w = owned.get();
  w->owner = this;
  w->label = def.label;
  w->def = def;
  w->decorated = def.decorations;
  w->transparent = def.transparent;

  w->window = gtk_application_window_new(gtk_app_);
  // The application's menu bar shows only in the operator's main windows.
  set_menubar_visible(w->window, menubar_shown_on(def.label));
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_default_size(win, int(std::lround(def.width)), int(std::lround(def.height)));
  gtk_window_set_decorated(win, def.decorations);
  gtk_window_set_resizable(win, def.resizable);
  gtk_window_set_focus_on_map(win, TRUE);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
    g_signal_connect(w->window, "draw", G_CALLBACK(WebWindowsCallbacks::on_draw), w);
  }
  if (def.x && def.y) {
    const int scale = gtk_widget_get_scale_factor(w->window);
    w->req_x = x11_window_coord(*def.x, def.width, scale);
    w->req_y = x11_window_coord(*def.y, def.height, scale);
    w->has_position = true;
    gtk_window_move(win, w->req_x, w->req_y);
  } else if (def.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }

  // The page view: its own content manager (so a call knows its window),
  // the shared context and data store.
  w->ucm = webkit_user_content_manager_new();
  const std::string script = std::string(kPageInterfaceJs) + "(" + json_string_literal(def.label) + ", " +
                             json_string_literal(ctx_.version) + ", " + std::to_string(ctx_.server_port) + ");";
  const std::string allow = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "zemlox", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::zemlox", G_CALLBACK(WebWindowsCallbacks::on_message),
                   w);

  WebKitSettings* settings = webkit_settings_new();
  if (win::is_receiver(def.label)) allow_animation_frame_rates(settings);
  // Without a GPU the road is chosen before the view exists, in the settings
  // it is built with: a view that starts on the direct road never sets up
  // layers, and the tool windows' shared web process never sees a view's
  // drawing policy change under it (its engine has crashed on that). A
  // receiver starts with its dark background (shell/receiver_shim.hpp).
  ViewRoad road = ViewRoad::Layers;
  if (drawing_ == ViewDrawing::SharedMemory) {
    road = choose_view_road(def.label, def.transparent,
                            win::is_receiver(def.label) ? WindowBackground::Dark : w->background);
    if (road == ViewRoad::Direct) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
  }
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("ZEMLOX_PAGE_INSPECTOR") != nullptr);
  if (const char* c = std::getenv("ZEMLOX_PAGE_CONSOLE"); c && *c == '1') {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Tool windows share one web process (that of the first tool view still
  // alive); each receiver has one of its own.
  WebKitWebView* related = win::is_receiver(def.label) ? nullptr : process_anchor();
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "related-view", related,
                                         "user-content-manager", w->ucm, "settings", settings, "website-policies",
                                         policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  w->road = road;
  if (def.transparent) {
    // On the direct road every pixel painted is opaque: the page is filled
    // with the dark background.
    webkit_web_view_set_background_color(w->view, road == ViewRoad::Direct ? &kDarkBackground : &kClearBackground);
  }
  g_signal_connect(w->view, "permission-request", G_CALLBACK(WebWindowsCallbacks::on_permission), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(WebWindowsCallbacks::on_view_close), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(WebWindowsCallbacks::on_load_changed), w);
  attach_script_dialogs(w->view, app_, def.label);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  input_order_->add(w->window, w->view);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(WebWindowsCallbacks::on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(WebWindowsCallbacks::on_destroy), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(WebWindowsCallbacks::on_focus_in), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(WebWindowsCallbacks::on_focus_out), w);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(WebWindowsCallbacks::on_key_press), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(WebWindowsCallbacks::on_state), w);
  g_signal_connect_after(w->window, "draw", G_CALLBACK(WebWindowsCallbacks::on_drawn), w);

  // Realised at once, hidden or not, so that the native window exists for
  // the window list, stacking and capture; while the launcher's first paint
  // is awaited, a hidden window is realised only once the held pages are
  // let go (realising a dozen windows with their views then delays the
  // launcher's own page by up to half a second).
  gtk_widget_show(GTK_WIDGET(w->view));
  if (def.visible || !hold_hidden_pages_) gtk_widget_realize(w->window);
  windows_.push_back(std::move(owned));
  w->on_demand = !def.visible && win::page_loads_when_needed(def.label);
  if ((hold_hidden_pages_ || w->on_demand) && !def.visible) {
    w->held_url = page_url(def.url);
  } else {
    load_page(w, page_url(def.url));
  }
  if (def.visible) gtk_window_present(win);
  return {};
}

std::optional<WindowState> WebWindows::state(const std::string& label) const {
  Win* w = find(label);
  if (!w) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(w->window);
  WindowState s;
  s.label = w->label;
  const char* uri = webkit_web_view_get_uri(w->view);
  s.url = !w->held_url.empty() ? w->held_url : uri ? uri : "";
  const char* title = gtk_window_get_title(win);
  s.title = title ? title : "";
  s.visible = gtk_widget_get_visible(w->window);
  int x = w->req_x, y = w->req_y;
  if (s.visible || !w->has_position) gtk_window_get_position(win, &x, &y);
  s.x = x;
  s.y = y;
  gtk_window_get_size(win, &s.width, &s.height);
  s.scale = gtk_widget_get_scale_factor(w->window);
  s.decorated = w->decorated;
  s.fullscreen = w->fullscreen;
  s.keep_above = w->keep_above;
  s.minimized = w->minimized;
  s.focused = gtk_window_is_active(win);
  s.page_deferred = !w->held_url.empty();
  s.transparent = w->transparent;
  s.dark = w->dark;
  s.road = drawing_ != ViewDrawing::SharedMemory ? "gpu" : w->road == ViewRoad::Direct ? "direct" : "layers";
  return s;
}

WindowError WebWindows::navigate(const std::string& label, const std::string& url) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  const std::string target = page_url(url);
  if (!w->held_url.empty()) {
    // A held page is replaced before it ever loaded.
    w->held_url.clear();
    load_page(w, target);
    return {};
  }
  const char* current = webkit_web_view_get_uri(w->view);
  // A loaded page of ours (or the blank page it left for) replaces itself,
  // so no history entry piles up with every launch and the mouse's back
  // button has nowhere to go. A view still loading, or showing anything
  // else, is simply given the new address.
  const bool replace = !webkit_web_view_is_loading(w->view) &&
                       (is_own_page(current) || (current && std::strcmp(current, "about:blank") == 0));
  if (replace) {
    const std::string script = location_replace_script(target);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  } else {
    load_page(w, target);
  }
  return {};
}

WindowError WebWindows::eval(const std::string& label, const std::string& script) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  // A page not loaded yet has nothing to change: it starts from the stored
  // state when it loads.
  if (!w->held_url.empty()) return {};
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

void WebWindows::eval_with_result(const std::string& label, const std::string& script,
                                  std::function<void(bool, const json&)> done) {
  Win* w = find(label);
  if (!w) {
    done(false, json("no window " + label));
    return;
  }
  if (!w->held_url.empty()) {
    // The script needs the page: it loads now (or, while the launcher has
    // not painted yet, right after it has) and the script runs once the
    // page's load event has passed (the view may report the load finished
    // while the document still completes).
    w->after_load.emplace_back(
        "await new Promise((r) => (document.readyState === 'complete' ? r() : "
        "window.addEventListener('load', () => r(), { once: true })));\n" + script,
        std::move(done));
    if (held_released_) load_held(w);
    return;
  }
  // The script is the body of an async function: `return await x` works.
  auto* cb = new std::function<void(bool, const json&)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, const json&)>> cb(
            static_cast<std::function<void(bool, const json&)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          const std::string msg = err ? err->message : "script failed";
          if (err) g_error_free(err);
          (*cb)(false, json(msg));
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(v)) {
          char* text = jsc_value_to_json(v, 0);
          if (text) {
            out = json::parse(without_lone_surrogates(text), nullptr, false);
            g_free(text);
          }
        }
        g_object_unref(v);
        if (out.is_discarded()) {
          (*cb)(false, json("the script's result is not JSON"));
          return;
        }
        (*cb)(true, out);
      },
      cb);
}

WindowError WebWindows::show(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  load_held(w);
  if (w->has_position) gtk_window_move(GTK_WINDOW(w->window), w->req_x, w->req_y);
  gtk_widget_show(w->window);
  return {};
}

WindowError WebWindows::hide(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  if (gtk_widget_get_visible(w->window)) {
    int x, y;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    w->req_x = x;
    w->req_y = y;
    w->has_position = true;
  }
  gtk_widget_hide(w->window);
  return {};
}

WindowError WebWindows::focus(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  load_held(w);
  gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_focus(gw, GDK_CURRENT_TIME);
  return {};
}

WindowError WebWindows::minimize(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_iconify(GTK_WINDOW(w->window));
  w->minimized = true;
  return {};
}

WindowError WebWindows::unminimize(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_deiconify(GTK_WINDOW(w->window));
  w->minimized = false;
  return {};
}

WindowError WebWindows::unmaximize(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_unmaximize(GTK_WINDOW(w->window));
  return {};
}

WindowError WebWindows::close(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_close(GTK_WINDOW(w->window));  // runs the close handlers
  return {};
}

// A press on a page's drag region: the window follows the pointer until the
// button is released (through the window manager, or GTK's own move loop when
// there is none). `x`, `y`: the pointer's screen position at the press.
WindowError WebWindows::begin_move_drag(const std::string& label, int x, int y) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  if (!gtk_widget_get_visible(w->window)) return Unexpected{std::string("the window is not shown")};
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Unexpected{std::string("no pointer")};
  GdkModifierType mask = GdkModifierType(0);
  gdk_device_get_state(pointer, gtk_widget_get_window(w->window), nullptr, &mask);
  // Released before the shell saw the press: nothing to follow.
  if (!(mask & GDK_BUTTON1_MASK)) return {};
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
  return {};
}

WindowError WebWindows::destroy(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  w->gone = true;
  gtk_widget_destroy(w->window);
  return {};
}

WindowError WebWindows::set_title(const std::string& label, const std::string& title) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return {};
}

WindowError WebWindows::set_position(const std::string& label, int x, int y) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  const int scale = gtk_widget_get_scale_factor(w->window);
  w->req_x = x11_window_coord(x, width, scale);
  w->req_y = x11_window_coord(y, height, scale);
  w->has_position = true;
  gtk_window_move(GTK_WINDOW(w->window), w->req_x, w->req_y);
  return {};
}

WindowError WebWindows::set_size(const std::string& label, int width, int height) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  if (width <= 0 || height <= 0) return Unexpected{std::string("window size must be positive")};
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return {};
}

WindowError WebWindows::center(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!mon) mon = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (!mon) return Unexpected{std::string("no display")};
  GdkRectangle g;
  gdk_monitor_get_geometry(mon, &g);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return set_position(label, g.x + std::max(0, (g.width - width) / 2), g.y + std::max(0, (g.height - height) / 2));
}

WindowError WebWindows::set_fullscreen(const std::string& label, bool on) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(w->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  }
  w->fullscreen = on;
  return {};
}

WindowError WebWindows::set_keep_above(const std::string& label, bool on) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
  w->keep_above = on;
  return {};
}

WindowError WebWindows::set_decorations(const std::string& label, bool on) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  gtk_window_set_decorated(GTK_WINDOW(w->window), on);
  w->decorated = on;
  return {};
}

WindowError WebWindows::set_background(const std::string& label, WindowBackground bg) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  w->background = bg;
  w->dark = bg == WindowBackground::Dark;
  if (!w->transparent) return {};  // an opaque window has the page's own background
  if (drawing_ == ViewDrawing::SharedMemory) {
    change_road(w, next_view_road(w->road, w->label, w->transparent, bg));
  }
  gtk_widget_queue_draw(w->window);
  return {};
}

// ---- roads (no GPU) ----

void WebWindows::apply_road(Win* w) {
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  const bool direct = w->road == ViewRoad::Direct;
  webkit_settings_set_hardware_acceleration_policy(
      settings, direct ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // A transparent window's page is filled with its dark background on the
  // direct road (every pixel painted is then opaque), and left clear on
  // layers, where the window paints the background behind it.
  if (w->transparent) webkit_web_view_set_background_color(w->view, direct ? &kDarkBackground : &kClearBackground);
}


void WebWindows::change_road(Win* w, ViewRoad road) {
  if (road == w->road) return;
  const bool drawn = gtk_widget_get_mapped(w->window) && w->page_started && w->held_url.empty();
  // The picture from before the first of several quick changes stays.
  if (drawn && !w->road_changing) {
    w->held_picture = WebWindowsCallbacks::view_picture(w);
    if (!w->held_picture) w->held_picture = window_picture(w->window);
    w->corner_was_background = corner_is_background(w->held_picture);
  }
  w->road = road;
  const bool holds = drawn && w->held_picture;
  unsigned turn = w->road_turn;
  if (holds) {
    if (!w->road_changing) {
      w->road_change_began = g_get_monotonic_time();
      w->bridge_last = w->road_change_began;
      w->bridge_longest = 0;
      w->bridge_count = 0;
      // The window showed the direct road's dark background under the page.
      w->bridge_dark = road == ViewRoad::Layers;
    }
    w->road_changing = true;
    turn = ++w->road_turn;
    w->mark = Win::Mark::Asked;
    w->mark_colour = road_mark_colour(turn);
    if (!road_cancel_) road_cancel_ = g_cancellable_new();
    // Ahead of the policy (the page's engine takes them in order): the
    // page's frames go on through the change, and its first picture is
    // painted before the engine starts on the new road.
    if (!w->frames_kept) {
      run_script(w->view, keep_frames_script());
      w->frames_kept = true;
    }
    if (!w->bridge_pending) bridge_next(w, turn);
  }
  apply_road(w);
  w->pulse = road == ViewRoad::Layers;
  if (w->pulse && w->page_started && w->held_url.empty()) run_script(w->view, start_layers_pulse_script());
  log_line("[Windows]", w->label + (road == ViewRoad::Direct ? ": the page is painted directly (opaque background)"
                                                             : ": the page is drawn in composited layers (transparent background)"));
  if (!holds) {
    end_road_change(w);
    return;
  }
  w->clear_after_hold = road == ViewRoad::Layers && w->transparent;
  if (w->clear_after_hold) webkit_web_view_set_background_color(w->view, &kDarkBackground);
  if (w->road_timeout) g_source_remove(w->road_timeout);
  w->road_timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRoadChangeWaitMs,
      [](gpointer data) {
        auto* wait = static_cast<RoadWait*>(data);
        if (Win* w = wait->owner->find(wait->label); w && w->road_turn == wait->turn) {
          w->road_timeout = 0;  // this source ends with the return
          log_line("[Windows]", w->label + ": the page was not drawn through its new road in " +
                                    std::to_string(kRoadChangeWaitMs) + " ms; the window shows what the view has");
          wait->owner->end_road_change(w);
        }
        return G_SOURCE_REMOVE;
      },
      new RoadWait{this, w->label, turn, G_CANCELLABLE(g_object_ref(road_cancel_))},
      [](gpointer data) { delete static_cast<RoadWait*>(data); });
  run_for_road(w, show_road_mark_script(w->mark_colour), turn, false);
}

// The view shows nothing new until the new road's first picture: seconds on
// a busy machine, while recordings and streams film the window. Meanwhile
// the engine paints the page on request apart from either road (a
// snapshot, as for a print), and each such picture becomes the window's,
// so that what is on air keeps moving through the change, at the pace the
// snapshots come.
void WebWindows::bridge_next(Win* w, unsigned turn) {
  if (!w->road_changing || w->gone || w->road_turn != turn) return;
  // Once the new road has drawn, a picture of the page asked for now could
  // be newer than the drawing that ends the change (one step back on air).
  if (w->frames_kept && w->mark == Win::Mark::Seen) return;
  w->bridge_pending = true;
  w->bridge_asked = g_get_monotonic_time();
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, road_cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<RoadWait> wait(static_cast<RoadWait*>(data));
        GError* err = nullptr;
        cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (err) g_error_free(err);
        if (g_cancellable_is_cancelled(wait->cancel)) {
          if (page) cairo_surface_destroy(page);
          return;
        }
        Win* w = wait->owner->find(wait->label);
        if (w) w->bridge_pending = false;
        if (w && page && w->road_changing && w->road_turn == wait->turn) wait->owner->bridge_drawn(w, page);
        if (page) cairo_surface_destroy(page);
        // A change that goes on asks for the next picture, no sooner than
        // kBridgeSpacing after the last ask: the engine's main thread also
        // carries the change itself.
        if (!w || !w->road_changing || w->bridge_pending) return;
        const gint64 wait_us = kBridgeSpacingUs - (g_get_monotonic_time() - w->bridge_asked);
        if (wait_us <= 0) {
          wait->owner->bridge_next(w, w->road_turn);
          return;
        }
        w->bridge_pending = true;
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(wait_us / 1000 + 1),
            [](gpointer data) {
              auto* later = static_cast<RoadWait*>(data);
              if (g_cancellable_is_cancelled(later->cancel)) return G_SOURCE_REMOVE;
              if (Win* w = later->owner->find(later->label)) {
                w->bridge_pending = false;
                if (w->road_changing) later->owner->bridge_next(w, w->road_turn);
              }
              return G_SOURCE_REMOVE;
            },
            new RoadWait{wait->owner, wait->label, w->road_turn, G_CANCELLABLE(g_object_ref(wait->cancel))},
            [](gpointer data) { delete static_cast<RoadWait*>(data); });
      },
      new RoadWait{this, w->label, turn, G_CANCELLABLE(g_object_ref(road_cancel_))});
}

void WebWindows::bridge_drawn(Win* w, cairo_surface_t* page) {
  if (!w->held_picture || cairo_surface_status(page) != CAIRO_STATUS_SUCCESS) return;
  // The held picture's size and scale, the page's at the view's place in
  // the window, on the background the window showed.
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(w->held_picture, &sx, &sy);
  cairo_surface_t* next = cairo_surface_create_similar_image(
      w->held_picture, CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(w->held_picture),
      cairo_image_surface_get_height(w->held_picture));
  cairo_surface_set_device_scale(next, sx, sy);
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &vx, &vy);
  cairo_t* cr = cairo_create(next);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, w->held_picture, 0, 0);
  cairo_paint(cr);
  const GtkAllocation a = [&] {
    GtkAllocation r;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &r);
    return r;
  }();
  cairo_translate(cr, vx, vy);
  cairo_rectangle(cr, 0, 0, a.width, a.height);
  cairo_clip(cr);
  if (w->bridge_dark) {
    cairo_set_source_rgba(cr, kDarkBackground.red, kDarkBackground.green, kDarkBackground.blue, 1.0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  // The page shows the change's mark in its corner meanwhile: not on air.
  paint_out_mark(cr, w->mark_colour, w->bridge_dark ? 0xff0d0d0du : 0u);
  cairo_destroy(cr);
  cairo_surface_destroy(w->held_picture);
  w->held_picture = next;
  const gint64 now = g_get_monotonic_time();
  w->bridge_longest = std::max(w->bridge_longest, now - w->bridge_last);
  if (w->bridge_count == 0) w->bridge_first = now - w->road_change_began;
  w->bridge_last = now;
  ++w->bridge_count;
  gtk_widget_queue_draw(w->window);
}

// Runs a script of the road change in the view's page. `last`: the answer
// ends the change when the view's drawing cannot be read.
void WebWindows::run_for_road(Win* w, const std::string& script, unsigned turn, bool last) {
  struct Answer : RoadWait {
    bool last;
  };
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, road_cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (g_cancellable_is_cancelled(answer->cancel) || !v) return;  // a failed page is left to the time-out
        Win* w = answer->owner->find(answer->label);
        if (!w || w->road_turn != answer->turn || !w->road_changing) return;
        if (w->mark == Win::Mark::Unreadable) {
          // Without the drawing to read, the page's answer (after its
          // rendering update) is the best sign there is.
          if (answer->last) {
            answer->owner->end_road_change(w);
          } else {
            answer->owner->run_for_road(w, hide_road_mark_script(), answer->turn, true);
          }
        }
      },
      new Answer{{this, w->label, turn, G_CANCELLABLE(g_object_ref(road_cancel_))}, last});
}

namespace {
// Whether this drawing repaints the whole window: GTK draws only what was
// damaged, and the window keeps its older pixels elsewhere.
bool draws_whole_window(cairo_t* cr, GtkWidget* window) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  return x1 <= 0 && y1 <= 0 && x2 >= gtk_widget_get_allocated_width(window) &&
         y2 >= gtk_widget_get_allocated_height(window);
}
}  // namespace

bool WebWindows::road_drawn(Win* w, cairo_t* cr) {
  const std::uint32_t background = w->dark ? 0xff0d0d0du : 0u;
  // The held picture stays outside a partial drawing of the new road; the
  // whole window is drawn again, and that drawing ends the change.
  const auto end_with = [&](bool paint_mark_out) {
    if (!draws_whole_window(cr, w->window)) {
      w->end_when_whole = true;
      gtk_widget_queue_draw(w->window);
      return false;
    }
    if (paint_mark_out) paint_out_mark(cr, w->mark_colour, background);
    release_hold(w);
    return true;
  };
  if (w->end_when_whole) return w->road_changing && end_with(true);
  if (w->mark == Win::Mark::Idle || w->mark == Win::Mark::Unreadable) return false;
  const auto corner = drawn_corner_colour(cr);
  if (!corner) {
    // A drawing that does not go into memory never will: the answers decide.
    if (w->mark == Win::Mark::Asked && cairo_surface_get_type(cairo_get_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE) {
      w->mark = Win::Mark::Unreadable;
    }
    return false;
  }
  const bool mark_drawn = *corner == w->mark_colour;
  if (w->mark == Win::Mark::Asked) {
    if (!mark_drawn) return false;  // blank, or an older picture
    w->mark = Win::Mark::Seen;
    run_for_road(w, hide_road_mark_script(), w->road_turn, true);
    // Shown once the mark is gone. Where the page's frames were kept coming,
    // the pictures of the page shown meanwhile may be newer than this
    // drawing; the one without the mark is newer than each of them (they
    // were all asked for before the mark was taken away).
    if (!w->corner_was_background || w->frames_kept) return false;
    // The page as it is, through the new road, with background where the
    // mark is until the page has taken it away.
    return end_with(true);
  }
  if (mark_drawn) {
    if (!w->road_changing) paint_out_mark(cr, w->mark_colour, background);
    return false;
  }
  // This drawing shows the page as it is, through the new road.
  w->mark = Win::Mark::Idle;
  if (!w->road_changing) return false;
  return end_with(false);
}

void WebWindows::end_road_change(Win* w) {
  if (w->mark != Win::Mark::Idle && w->mark != Win::Mark::Unreadable && !w->gone) {
    // Ended by the time-out: the page must not keep the mark.
    run_script(w->view, hide_road_mark_script());
  }
  w->mark = Win::Mark::Idle;
  release_hold(w);
}

void WebWindows::release_hold(Win* w) {
  w->end_when_whole = false;
  if (w->clear_after_hold) {
    w->clear_after_hold = false;
    if (!w->gone && w->road == ViewRoad::Layers && w->transparent) {
      webkit_web_view_set_background_color(w->view, &kClearBackground);
    }
  }
  if (w->road_timeout) g_source_remove(w->road_timeout);
  w->road_timeout = 0;
  if (w->frames_kept && !w->gone) run_script(w->view, release_frames_script());
  w->frames_kept = false;
  if (w->held_picture) cairo_surface_destroy(w->held_picture);
  w->held_picture = nullptr;
  if (!w->road_changing) return;
  w->road_changing = false;
  if (w->gone) return;
  const gint64 now = g_get_monotonic_time();
  log_line("[Windows]", w->label + ": the road change ended; the picture was held " +
                            std::to_string((now - w->road_change_began) / 1000) + " ms, " +
                            std::to_string(w->bridge_count) + " pictures of the page shown meanwhile (the first after " +
                            std::to_string(w->bridge_count ? w->bridge_first / 1000 : 0) + " ms), at most " +
                            std::to_string(std::max(w->bridge_longest, now - w->bridge_last) / 1000) + " ms apart");
  gtk_widget_queue_draw(w->window);
  if (!w->repaint_waiters.empty()) arm_repaint_wait(w);
}

void WebWindows::after_repaint(const std::string& label, std::function<void()> done) {
  Win* w = find(label);
  if (!w) {
    done();
    return;
  }
  w->repaint_waiters.push_back(std::move(done));
  // During a road change the waiters are let go once the window shows the
  // new road's picture (end_road_change).
  if (!w->road_changing) arm_repaint_wait(w);
}

void WebWindows::arm_repaint_wait(Win* w) {
  GdkFrameClock* clock = gtk_widget_get_mapped(w->window) ? gtk_widget_get_frame_clock(w->window) : nullptr;
  if (!clock) {
    finish_repaint_wait(w);  // nothing is drawn for a window that is not shown
    return;
  }
  w->drawn_for_waiters = false;
  if (!w->after_paint_id) {
    w->repaint_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    w->after_paint_id = g_signal_connect(clock, "after-paint", G_CALLBACK(WebWindowsCallbacks::on_after_paint), w);
  }
  gtk_widget_queue_draw(w->window);
}

void WebWindows::finish_repaint_wait(Win* w) {
  if (w->after_paint_id) g_signal_handler_disconnect(w->repaint_clock, w->after_paint_id);
  if (w->repaint_clock) g_object_unref(w->repaint_clock);
  w->after_paint_id = 0;
  w->repaint_clock = nullptr;
  w->drawn_for_waiters = false;
  auto waiters = std::move(w->repaint_waiters);
  w->repaint_waiters.clear();
  if (!w->gone) gdk_display_sync(gtk_widget_get_display(w->window));
  for (auto& f : waiters) f();
}

WindowError WebWindows::order_below(const std::string& label, const std::string& above) {
  Win* w = find(label);
  Win* a = find(above);
  if (!w || !a) return Unexpected{"no window " + (w ? above : label)};
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkWindow* ga = gtk_widget_get_window(a->window);
  if (!gw || !ga) return Unexpected{std::string("window not realised")};
  gdk_window_restack(gw, ga, FALSE);
  return {};
}

WindowError WebWindows::raise(const std::string& label) {
  Win* w = find(label);
  if (!w) return Unexpected{"no window " + label};
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_raise(gw);
  return {};
}

std::vector<Monitor> WebWindows::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    Monitor r;
    r.id = std::uint32_t(i + 1);
    const char* model = gdk_monitor_get_model(m);
    r.name = model ? model : "";
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    r.x = g.x;
    r.y = g.y;
    r.width = g.width;
    r.height = g.height;
    r.work_x = wa.x;
    r.work_y = wa.y;
    r.work_width = wa.width;
    r.work_height = wa.height;
    r.scale = gdk_monitor_get_scale_factor(m);
    r.primary = gdk_monitor_is_primary(m);
    out.push_back(r);
  }
  // Without a primary mark from the system, the first display holds that role.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) {
    out.front().primary = true;
  }
  return out;
}

std::optional<std::size_t> WebWindows::monitor_of(const std::string& label) const {
  auto s = state(label);
  if (!s) return std::nullopt;
  const int cx = s->x + s->width / 2, cy = s->y + s->height / 2;
  const auto mons = monitors();
  for (std::size_t i = 0; i < mons.size(); ++i) {
    const auto& m = mons[i];
    if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return i;
  }
  return std::nullopt;
}

void WebWindows::hide_app() {
  hidden_by_app_.clear();
  for (auto& w : windows_) {
    if (w->gone || !gtk_widget_get_visible(w->window)) continue;
    hidden_by_app_.push_back(w->label);
    gtk_window_iconify(GTK_WINDOW(w->window));
    w->minimized = true;
  }
}

void WebWindows::unhide_app() {
  for (const auto& label : hidden_by_app_) {
    if (Win* w = find(label)) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      w->minimized = false;
    }
  }
  hidden_by_app_.clear();
}

std::optional<std::string> WebWindows::focused_window() const {
  for (const auto& w : windows_) {
    if (!w->gone && gtk_window_is_active(GTK_WINDOW(w->window))) return w->label;
  }
  return std::nullopt;
}

void WebWindows::focus_changed() {
  // Focus moves out of one window before it enters the next: decide on the
  // next turn of the loop whether the application is still active.
  if (focus_check_pending_) return;
  focus_check_pending_ = true;
  app_.main_thread().post([this] {
    focus_check_pending_ = false;
    if (!focused_window()) app_active_ = false;
  });
}

void WebWindows::on_close_requested(const std::string& label, std::function<bool()> handler) {
  if (Win* w = find(label)) w->close_handlers.push_back(std::move(handler));
}

void WebWindows::on_focus(const std::string& label, std::function<void()> handler) {
  if (Win* w = find(label)) w->focus_handlers.push_back(std::move(handler));
}

void WebWindows::on_displays_changed(std::function<void()> handler) {
  display_handlers_.push_back(std::move(handler));
}

void WebWindows::on_app_activated(std::function<void(const std::string&)> handler) {
  activation_handlers_.push_back(std::move(handler));
}

// ---- events into the pages ----

void WebWindows::dispatch_event(const std::string& event, const json& payload) {
  const std::string script = PageBridge::event_script(event, payload);
  // The main line's report comes every second and in still air says the
  // same each time: a page that has it is given it again only when it
  // changed, or 10 s later (for a listener the page added since), so that
  // nine pages are not woken every second for nothing. A page loaded anew
  // gets the next one.
  const bool report = event == kMainlineHealthEvent;
  const gint64 now = report ? g_get_monotonic_time() : 0;
  for (auto& w : windows_) {
    if (w->gone || !w->held_url.empty()) continue;
    if (report) {
      if (w->last_report == script && now - w->last_report_at < kReportRepeatUs) continue;
      w->last_report = script;
      w->last_report_at = now;
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// ---- calls from the pages ----

namespace {

// Holds the page's pending answer; answers on the main thread, once.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

void WebWindows::handle_page_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
  auto main = app_.main_thread_ptr();
  auto answer = [main, pending](std::string envelope) {
    main->post([pending, envelope = std::move(envelope)]() mutable {
      JSCValue* v = jsc_value_new_string(pending->context, envelope.c_str());
      // The script engine holds its own copy now: the answer's text (a
      // workbook's bytes as numbers, up to a hundred megabytes) goes before
      // WebKit serialises the value for the page.
      std::string().swap(envelope);
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
  std::string text;
  if (jsc_value_is_string(value)) {
    char* t = jsc_value_to_string(value);
    if (t) text = t;
    g_free(t);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  bridge_.handle(w->label, uri ? uri : "", text, answer);
}

}  // namespace zx::native

/*
 * Runs the application on GTK's main loop and connects its core to the Linux desktop.
 * become_primary opens the display and claims the instance name, and its result tells the caller
 * whether to go on. build then creates the windows and lends the core raw pointers to the objects
 * owned here, run_loop serves events until a quit, and shutdown takes those pointers back before
 * the windows are destroyed. Work for the main thread goes through one queue, post, which quit
 * also uses.
 */
#include "native/shell.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"
#include "shell/setup.hpp"
#include "shell/system_commands.hpp"
#include "native/app_menu.hpp"
#include "native/gl_preload.hpp"
#include "native/update_bitmaps_preload.hpp"
#include "native/system_services.hpp"
#include "native/web_windows.hpp"

#include <chrono>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zx::native {

namespace {

// The GTK main loop as the application's main thread.
class GlibMainThread final : public MainThread {
 public:
  // The creating thread counts as the main one, so the shell must be made on the thread that later
  // runs the loop.
  GlibMainThread() : owner_(std::this_thread::get_id()) {}

  void post(std::function<void()> fn) override {
    // GLib carries only a raw pointer, so the function moves to the heap. The destroy notify
    // deletes it, whether the source ran or was removed unrun.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  void quit(int code) override {
    // The first code wins: after quit(3), a later quit(0) finds 3 instead of -1 and changes
    // nothing. Since -1 stands for "no quit yet", exit_code() reads negative values as none.
    int expected = -1;
    code_.compare_exchange_strong(expected, code);
    post([this] {
      if (app_) g_application_quit(G_APPLICATION(app_));
    });
  }
  void set_app(GtkApplication* app) { app_ = app; }
  std::optional<int> exit_code() const {
    const int c = code_.load();
    return c < 0 ? std::nullopt : std::optional<int>(c);
  }

 private:
  std::thread::id owner_;
  std::atomic<int> code_{-1};
  GtkApplication* app_ = nullptr;
};

class GtkShell final : public Desktop {
 public:
  GtkShell() : main_(std::make_shared<GlibMainThread>()), dialogs_(main_) {}
  ~GtkShell() override {
    // The windows were built with app_, so they go before its reference is dropped. After
    // shutdown() this does nothing.
    windows_.reset();
    if (app_) g_object_unref(app_);
  }

  // An empty result means this process is the primary and goes on to build. A number is the exit
  // status to end with: 1 without a display, else whatever the run that handed over the arguments
  // returned.
  std::optional<int> become_primary(int argc, char** argv) override {
    // Wayland forbids placing windows: the shell always runs on X11.
    setenv("GDK_BACKEND", "x11", 0);
    drawing_ = choose_view_drawing();
    // Without a GPU every drawn update reaches the application through
    // shared memory, the web processes' and the application's alike.
    if (drawing_ == ViewDrawing::SharedMemory) {
      const UpdateBitmapsPreload preload = preload_update_bitmaps();
      log_line("[WebWindows]", preload.line);
      if (preload.on) trim_idle_update_bitmaps();
    }
    // GDK reads GDK_BACKEND when it opens the display, so the variable has to be set before this
    // call. The 0 given to setenv keeps a value the user already chose.
    if (!gtk_init_check(nullptr, nullptr)) {
      log_line("[Startup]",
               "cannot open the X display (is DISPLAY set?); start an X server or run with --headless");
      return 1;
    }
    if (drawing_ == ViewDrawing::SharedMemory) gl_preload_ = start_software_gl_preload();
    argc_ = argc;
    argv_ = argv;
    app_ = gtk_application_new(kBundleId, G_APPLICATION_HANDLES_COMMAND_LINE);
    main_->set_app(app_);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    GError* err = nullptr;
    // A failed registration is only logged, and the launch carries on.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      log_line("[Startup]", std::string("single instance: ") + (err ? err->message : "registration failed"));
      if (err) g_error_free(err);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // Another instance runs: it gets this launch's arguments.
      log_line("[Startup]", "another instance is running; handing the arguments to it");
      return g_application_run(G_APPLICATION(app_), argc, argv);
    }
    return std::nullopt;
  }

  std::shared_ptr<MainThread> main_thread() override { return main_; }

  void build(App& app, PageBridge& bridge, const AppContext& ctx) override {
    app_handle_ = &app;
    windows_ = std::make_unique<WebWindows>(app, bridge, ctx, app_, drawing_);
    app.set_windows(windows_.get());
    app.set_dialogs(&dialogs_);
    // The lookup tests windows_ because dialogs_ outlives it: shutdown() destroys the windows
    // while the dialogs remain.
    dialogs_.set_window_lookup([this](const std::string& label) { return windows_ ? windows_->toplevel(label) : nullptr; });
    app.set_opener(&opener_);
    app.set_system(&system_);
    set_screen_saver_inhibitor(std::make_shared<DbusScreenSaverInhibitor>());
    set_before_restart([this] { release_instance_name(); });
    // Comes last, so that the windows find the dialogs, opener, system host and restart hook in
    // place.
    windows_->create_configured_windows();
  }

  void shutdown() override {
    // Run what was posted, end every open dialog unanswered (nobody may wait
    // for one past this point), and run the answers. The pages keep the loop
    // busy (painting, their processes' messages), so "until nothing is
    // pending" may never come: each round is bounded in time as well.
    const auto drain = [] {
      // Each round ends at 750 ms, at 1000 iterations, or as soon as nothing is ready, since FALSE
      // keeps an iteration from blocking. The time is checked between iterations, so one long
      // callback can overrun it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
      for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until && g_main_context_iteration(nullptr, FALSE);
           ++i) {
      }
    };
    drain();
    dialogs_.board().dismiss_all();
    drain();
    // Null when build() never ran. Otherwise the core must lose its pointers before the windows
    // behind them are destroyed.
    if (app_handle_) {
      app_handle_->set_windows(nullptr);
      app_handle_->set_dialogs(nullptr);
      app_handle_->set_opener(nullptr);
      app_handle_->set_system(nullptr);
    }
    windows_.reset();
    set_screen_saver_inhibitor(nullptr);
    // The hook captures this shell, so it must not stay set after the shell is gone.
    set_before_restart(nullptr);
  }

  void add_setup_hooks(SetupHooks& hooks) override {
    hooks.build_menus = [this](App& a) { return build_app_menu(a, app_); };
    hooks.fix_preferences_menu_title = [this](App&) { fix_preferences_menu_title(); };
  }

  int run_loop(std::function<void(const std::vector<std::string>&)> on_second_instance) override {
    // A code given to quit() takes precedence over GApplication's own status, both here and after
    // the loop.
    if (auto code = main_->exit_code()) return *code;  // quit before the loop began
    on_second_instance_ = std::move(on_second_instance);
    // Without a hold, GApplication ends its loop once no window is left. No release matches it,
    // because g_application_quit stops the loop regardless of holds.
    g_application_hold(G_APPLICATION(app_));
    const int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
    if (auto code = main_->exit_code()) return *code;
    return status;
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // This launch's own command line was handled at start-up.
    if (!g_application_command_line_get_is_remote(cmd)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    // The strings are copied before the array is freed. The 0 returned below becomes the exit
    // status of the launch that sent them.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (self->on_second_instance_) self->on_second_instance_(args);
    return 0;
  }

  // The instance name is given up before a restart, so that the new process
  // becomes the instance instead of handing itself over to this one.
  void release_instance_name() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (!bus) return;
    // Waits for the reply, up to 2000 ms, so the name is normally free before the restart
    // proceeds. An error yields null and is ignored.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kBundleId),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // The preferences item (accelerator Ctrl+,) of the application menu is
  // titled "Preferences".
  void fix_preferences_menu_title() {
    GMenuModel* bar = gtk_application_get_menubar(app_);
    if (!bar || g_menu_model_get_n_items(bar) == 0) return;
    GMenuModel* sub = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
    if (!sub) return;
    const int n = g_menu_model_get_n_items(sub);
    for (int i = 0; i < n; ++i) {
      gchar* accel = nullptr;
      if (!g_menu_model_get_item_attribute(sub, i, "accel", "s", &accel)) continue;
      // Matching the suffix accepts any modifier spelling, such as "<Primary>comma" or
      // "<Control>comma".
      const bool comma = g_str_has_suffix(accel, "comma");
      g_free(accel);
      if (!comma) continue;
      gchar* label = nullptr;
      g_menu_model_get_item_attribute(sub, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      const std::string old = label ? label : "";
      g_free(label);
      if (old != "Preferences" && G_IS_MENU(sub)) {
        log_line("[safe_ffi]", "Renamed '" + old + "' → Preferences");
        // Items in a GMenu cannot be edited in place. A copy keeps the action and accelerator,
        // takes the new label and replaces the old item at the same index.
        GMenuItem* item = g_menu_item_new_from_model(sub, i);
        g_menu_item_set_label(item, "Preferences");
        g_menu_remove(G_MENU(sub), i);
        g_menu_insert_item(G_MENU(sub), i, item);
        g_object_unref(item);
      }
      // Only the first item with a comma accelerator is considered, even if its title needed no
      // change.
      break;
    }
    g_object_unref(sub);
  }

  // Declared before dialogs_, whose constructor receives it: members are initialised in
  // declaration order.
  std::shared_ptr<GlibMainThread> main_;
  ViewDrawing drawing_ = ViewDrawing::Gpu;
  GtkApplication* app_ = nullptr;
  int argc_ = 0;
  char** argv_ = nullptr;
  App* app_handle_ = nullptr;
  std::unique_ptr<WebWindows> windows_;
  GtkDialogs dialogs_;
  GioOpener opener_;
  LinuxSystemHost system_;
  std::function<void(const std::vector<std::string>&)> on_second_instance_;
  NamedThread gl_preload_;
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace zx::native

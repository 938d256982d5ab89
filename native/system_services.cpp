/*
 * Provides the desktop services of the host: GTK dialogs, opening URLs and paths, queries about
 * sound output, windows and fonts, and the screen-saver inhibit. Each message or file dialog is
 * registered on the dialog board and can be answered by the user or through the board, whose
 * answers are posted to the main thread. Whichever comes first closes the board entry and destroys
 * the dialog, and only then is the result handed on. The PulseAudio and X11 queries block the
 * caller on a connection of their own, which is closed before they return. The inhibitor keeps its
 * cookie between calls under a mutex.
 */
#include "native/system_services.hpp"

#include "common/descriptors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

#include <fontconfig/fontconfig.h>
#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zx::native {

// ---- dialogs ----

namespace {
// Null when no window of this process is active, for example while another application has the
// focus. The list is ours to free, but its windows carry no reference for us.
GtkWindow* focused_toplevel() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(list);
  return found;
}
}  // namespace

// GTK confines a modal grab to one window group. Without a group of its own, the dialog would
// share the default one with the other windows and could block them.
void keep_to_itself(GtkWindow* dialog) {
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, dialog);
  g_object_unref(group);  // the window holds it
}

namespace {
gboolean on_dialog_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return FALSE;
  // Keeps only the modifiers that count for accelerators; otherwise Caps Lock or Num Lock would
  // make a shortcut fail to match.
  const auto mods = GdkModifierType(ev->state & gtk_accelerator_get_default_mod_mask());
  // Plain keys, and keys with Shift alone, stay with the dialog, where they type text or move the
  // focus.
  if (!(mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK))) return FALSE;
  // With Shift held the key arrives as a capital; it is lowered because Shift is already among the
  // modifiers.
  gchar* name = gtk_accelerator_name(gdk_keyval_to_lower(ev->keyval), mods);
  gchar** actions = gtk_application_get_actions_for_accel(GTK_APPLICATION(app), name);
  g_free(name);
  bool acted = false;
  // The menu's own items only: the window items (close, minimise) act on an
  // application window, which the dialog is not.
  for (gchar** a = actions; a && *a; ++a) {
    if (!g_str_has_prefix(*a, "app.item-")) continue;
    // Skips "app.", since the application's own action group knows its actions without that
    // prefix: "app.item-7" is activated as "item-7".
    g_action_group_activate_action(G_ACTION_GROUP(app), *a + 4, nullptr);
    acted = true;
  }
  g_strfreev(actions);
  // TRUE ends the handling of the key, so the dialog does not act on it as well.
  return acted ? TRUE : FALSE;
}
}  // namespace

void pass_app_shortcuts(GtkWindow* dialog) {
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_dialog_key), nullptr);
}

void fit_title(GtkWindow* dialog) {
  const char* title = gtk_window_get_title(dialog);
  if (!title || !*title) return;
  // Measured in the bold face title bars use, with room for the bar's
  // buttons and its margins.
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(dialog), nullptr);
  gchar* escaped = g_markup_escape_text(title, -1);
  const std::string markup = std::string("<b>") + escaped + "</b>";
  g_free(escaped);
  pango_layout_set_markup(layout, markup.c_str(), -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  int current = -1;
  // Yields -1 when no width was requested, so any computed width then counts as larger. An
  // existing larger request is kept: the dialog is only ever widened.
  gtk_widget_get_size_request(GTK_WIDGET(dialog), &current, nullptr);
  // A title measuring 200 pixels asks for 200 * 5 / 4 + 160 = 410.
  const int needed = width * 5 / 4 + 160;
  if (needed > current) gtk_widget_set_size_request(GTK_WIDGET(dialog), needed, -1);
}

GtkWidget* GtkDialogs::build(const DialogRequest& req) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (req.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (req.kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWindow* parent = nullptr;
  if (!req.parent.empty() && lookup_) parent = lookup_(req.parent);
  // Reached when the request names no window, no lookup is set, or the lookup finds nothing. This
  // may be null too, and the dialog then has no parent.
  if (!parent) parent = focused_toplevel();
  // Not modal: the parent only places the dialog above its window.
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", req.message.c_str());
  keep_to_itself(GTK_WINDOW(d));
  gtk_window_set_title(GTK_WINDOW(d), req.title.c_str());
  for (std::size_t i = 0; i < req.buttons.size(); ++i) {
    // The response id is the button's index. GTK's own responses are negative, so a value of 0 or
    // more means that a button was chosen.
    gtk_dialog_add_button(GTK_DIALOG(d), req.buttons[i].c_str(), int(i));
  }
  if (!req.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  fit_title(GTK_WINDOW(d));
  pass_app_shortcuts(GTK_WINDOW(d));
  return d;
}

namespace {
// The board answers from any thread: the response is given on the main thread.
DialogBoard::Answer respond_on_main(std::shared_ptr<MainThread> main, GtkWidget* dialog) {
  // The weak reference lets an answer arrive after the dialog is gone. It sits on the heap because
  // a GWeakRef must not be copied or moved, while the answer that shares it has to be copyable.
  GWeakRef* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, dialog);
  auto holder = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  return [main, holder](int button, std::optional<std::string>) {
    main->post([holder, button] {
      // Gives a full reference or null, so the dialog cannot disappear while it handles the
      // response; the reference is dropped right after.
      if (GObject* d = G_OBJECT(g_weak_ref_get(holder.get()))) {
        // A negative button stands for closing without a choice and takes the same path as the
        // window's close button.
        gtk_dialog_response(GTK_DIALOG(d), button < 0 ? GTK_RESPONSE_DELETE_EVENT : button);
        g_object_unref(d);
      }
    });
  };
}

// Belongs to the signal connection, whose destroy notify deletes it; it must not be used once the
// dialog is destroyed.
struct MessageDone {
  std::function<void(int)> done;
  DialogBoard* board;
  std::uint64_t id;
};
}  // namespace

void GtkDialogs::message(const DialogRequest& req, std::function<void(int)> done) {
  GtkWidget* d = build(req);
  const auto id = board_.open(req, respond_on_main(main_, d));
  auto* ctx = new MessageDone{std::move(done), &board_, id};
  g_signal_connect_data(
      d, "response",
      G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* c = static_cast<MessageDone*>(data);
        c->board->close(c->id);
        // Taken out before the dialog is destroyed, because that can free the context. Called
        // last, the callback finds the dialog and its board entry already gone and may open
        // another one.
        auto done = std::move(c->done);
        c->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Passes on a button index as it is and turns every GTK code into -1: closing the window
        // gives GTK_RESPONSE_DELETE_EVENT, which is -4, and the caller sees -1.
        if (done) done(response >= 0 ? response : -1);
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<MessageDone*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

int GtkDialogs::message_modal(const DialogRequest& req) {
  // gtk_dialog_run makes the dialog modal; in a window group of its own it
  // holds only itself, so the other windows keep their pointer and keys.
  GtkWidget* d = build(req);
  const auto id = board_.open(req, respond_on_main(main_, d));
  // Runs a nested main loop, so other events are handled before this returns. Callers must expect
  // their state to have changed meanwhile.
  const int response = gtk_dialog_run(GTK_DIALOG(d));
  board_.close(id);
  gtk_widget_destroy(d);
  return response >= 0 ? response : -1;
}

bool GtkDialogs::bring_forward(const std::string& title) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // File choosers are passed over even when their title matches. Among several message dialogs
    // with the same title, the last in the list wins.
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && t && title == t) found = w;
  }
  g_list_free(list);
  if (found) gtk_window_present(found);
  return found != nullptr;
}

namespace {
// Like MessageDone, deleted with the signal connection. The board's answer also holds a bare
// pointer to it.
struct FileDone {
  std::function<void(std::optional<std::string>)> done;
  DialogBoard* board;
  std::uint64_t id;
};
}  // namespace

void GtkDialogs::file(const FileDialogRequest& req, std::function<void(std::optional<std::string>)> done) {
  const GtkFileChooserAction action = req.save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* d = gtk_file_chooser_dialog_new(file_dialog_title(req).c_str(), focused_toplevel(), action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, req.save ? "_Save" : req.folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT,
                                             nullptr);
  keep_to_itself(GTK_WINDOW(d));  // its own questions (overwrite?) hold only the chooser
  pass_app_shortcuts(GTK_WINDOW(d));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  if (req.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Only a save dialog takes a suggested name; when opening, the name has to be that of an
    // existing file.
    if (!req.default_name.empty()) gtk_file_chooser_set_current_name(chooser, req.default_name.c_str());
  }
  if (!req.default_dir.empty()) gtk_file_chooser_set_current_folder(chooser, req.default_dir.c_str());
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Case-insensitive: "*.[pP][nN][gG]".
      std::string pat = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pat += '[';
          pat += g_ascii_tolower(c);
          pat += g_ascii_toupper(c);
          pat += ']';
        } else {
          pat += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pat.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The id is still unknown here: the board's answer needs the context first, and opening the
  // entry then fills the id in.
  auto* ctx = new FileDone{std::move(done), &board_, 0};
  GWeakRef* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, d);
  auto holder = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  auto main = main_;
  // An answer through the board ends the dialog directly: the chooser stops
  // an accepting response while none of its own files is selected, so a path
  // given here would never arrive through "response".
  ctx->id = board_.open(req, [main, holder, ctx](int, std::optional<std::string> path) {
    main->post([holder, ctx, path] {
      // The context is touched only after the weak reference has produced the dialog, because it
      // is freed along with it. If the user answered first, the posted answer does nothing.
      if (GObject* o = G_OBJECT(g_weak_ref_get(holder.get()))) {
        ctx->board->close(ctx->id);
        auto done = std::move(ctx->done);
        ctx->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(o));
        g_object_unref(o);  // `ctx` goes with the dialog
        // The button number is ignored: a path counts as the choice, and no path counts as
        // cancelling.
        if (done) done(path);
      }
    });
  });
  g_signal_connect_data(
      d, "response",
      G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* c = static_cast<FileDone*>(data);
        c->board->close(c->id);
        std::optional<std::string> result;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Null when the choice has no local path. The result then stays empty, which the caller
          // cannot tell from a cancelled dialog.
          if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            result = std::string(f);
            g_free(f);
          }
        }
        auto done = std::move(c->done);
        c->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (done) done(result);
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<FileDone*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

// ---- opener ----

Expected<void> GioOpener::open_url(const std::string& url) {
  GError* err = nullptr;
  // The program it starts (a browser, a file manager) may outlive us: it
  // inherits no descriptor of ours.
  mark_descriptors_cloexec();
  // Success means that a handler was launched, not that it managed to show the address.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "cannot open the URL";
    if (err) g_error_free(err);
    return Unexpected{msg};
  }
  return {};
}

Expected<void> GioOpener::open_path(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  auto r = open_url(uri);
  g_free(uri);
  return r;
}

// ---- system queries ----

std::optional<std::string> LinuxSystemHost::default_output_description() {
  // A private loop driven by this thread: the callbacks run inside the dispatch call below, so
  // they can write to the query on the stack without a lock.
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::nullopt;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "zemlox-output-query");
  struct Query {
    bool failed = false, done = false;
    std::string sink;
    std::optional<std::string> description;
    pa_context* ctx = nullptr;
  } q;
  q.ctx = ctx;
  pa_context_set_state_callback(
      ctx,
      [](pa_context* c, void* data) {
        auto* q = static_cast<Query*>(data);
        switch (pa_context_get_state(c)) {
          case PA_CONTEXT_READY:
            // The answer comes in a chain: a ready context asks for the server's info, that names
            // the default sink, and a second request fetches the sink's description.
            pa_operation_unref(pa_context_get_server_info(
                c,
                [](pa_context* c, const pa_server_info* info, void* data) {
                  auto* q = static_cast<Query*>(data);
                  if (!info || !info->default_sink_name) {
                    q->done = true;
                    return;
                  }
                  q->sink = info->default_sink_name;
                  pa_operation_unref(pa_context_get_sink_info_by_name(
                      c, q->sink.c_str(),
                      [](pa_context*, const pa_sink_info* si, int eol, void* data) {
                        auto* q = static_cast<Query*>(data);
                        // The callback comes once for the sink with 0, then once more with a
                        // positive value at the end or a negative one on error. Both of the latter
                        // finish the query.
                        if (eol != 0) {
                          q->done = true;
                          return;
                        }
                        if (si && si->description) q->description = si->description;
                      },
                      q));
                },
                q));
            break;
          case PA_CONTEXT_FAILED:
          case PA_CONTEXT_TERMINATED:
            q->failed = true;
            break;
          default:
            break;
        }
      },
      &q);
  // Without autospawn, a mere query does not start a sound server where none is running.
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) q.failed = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!q.failed && !q.done && std::chrono::steady_clock::now() < deadline) {
    // Wait at most 50 ms for the next event, then look at the deadline again.
    if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
  }
  // Disconnecting can call the state callback once more, so the query must still be alive here.
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  // Empty when there is no server, no default sink or no reply within three seconds.
  return q.description;
}

namespace {
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto ck = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, ck, nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

std::optional<std::string> text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  // The length counts 32-bit units, so at most 16384 bytes are read.
  auto ck = xcb_get_property(c, 0, w, prop, type, 0, 4096);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, nullptr);
  std::optional<std::string> out;
  // Type none means that the window lacks the property. A property of another type than asked for
  // gives an empty string instead, so callers check the size before reading numbers.
  if (r && r->type != XCB_ATOM_NONE) {
    out = std::string(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
  }
  free(r);
  return out;
}
}  // namespace

std::optional<std::vector<SystemWindow>> LinuxSystemHost::window_list() {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  // xcb_connect hands back an object even when it fails, so the error has to be asked for, and the
  // failed connection still has to be released.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return std::nullopt;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  // The setup lists all screens; this steps to the one the display name selected.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const xcb_atom_t pid_atom = intern(c, "_NET_WM_PID");
  const xcb_atom_t name_atom = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");

  std::vector<SystemWindow> out;
  // Client windows sit directly below the root, or one level lower under a
  // window manager's frame.
  std::vector<std::pair<xcb_window_t, int>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [w, depth] = todo.back();
    todo.pop_back();
    auto tq = xcb_query_tree(c, w);
    xcb_query_tree_reply_t* tr = xcb_query_tree_reply(c, tq, nullptr);
    // A window can vanish between being listed and being asked about; it is then skipped and the
    // walk goes on.
    if (!tr) continue;
    const xcb_window_t* kids = xcb_query_tree_children(tr);
    const int n = xcb_query_tree_children_length(tr);
    for (int i = 0; i < n; ++i) {
      const xcb_window_t k = kids[i];
      auto pid = text_property(c, k, pid_atom, XCB_ATOM_CARDINAL);
      // A window with a process id is taken as a client and not searched further, so its inner
      // windows are not listed separately.
      if (pid && pid->size() >= 4) {
        SystemWindow sw;
        sw.id = k;
        std::uint32_t p;
        // A 32-bit property arrives in this machine's byte order; copying it avoids relying on the
        // alignment of the string's bytes.
        std::memcpy(&p, pid->data(), 4);
        sw.pid = p;
        auto name = text_property(c, k, name_atom, utf8);
        if (!name) name = text_property(c, k, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        sw.name = name.value_or("");
        auto gq = xcb_get_geometry(c, k);
        if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, gq, nullptr)) {
          sw.width = g->width;
          sw.height = g->height;
          // The geometry's own position is relative to the parent, which may be a frame, so the
          // window's corner is translated to root coordinates.
          auto trq = xcb_translate_coordinates(c, k, root, 0, 0);
          if (xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(c, trq, nullptr)) {
            sw.x = t->dst_x;
            sw.y = t->dst_y;
            free(t);
          }
          free(g);
        }
        out.push_back(std::move(sw));
      } else if (depth < 2) {
        todo.push_back({k, depth + 1});
      }
    }
    free(tr);
  }
  xcb_disconnect(c);
  return out;
}

// The same folder the recording start creates when it is missing.
std::string LinuxSystemHost::videos_dir() { return default_videos_dir().string(); }

std::vector<std::string> LinuxSystemHost::font_families() {
  if (!FcInit()) throw std::runtime_error("fontconfig could not be initialised");
  // An empty pattern matches every font. Fontconfig merges equal results, but entries that differ
  // only in their further names share a first one, so a family can appear twice, and nothing is
  // sorted.
  FcPattern* pat = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  std::vector<std::string> out;
  if (set) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* fam = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch && fam) {
        // The string belongs to the font set, so it is copied before the set is destroyed.
        out.emplace_back(reinterpret_cast<const char*>(fam));
      }
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return out;
}

// ---- screen saver ----

bool DbusScreenSaverInhibitor::inhibit(const std::string& application, const std::string& reason) {
  // Held across the bus call, which may take up to two seconds; a call from another thread waits
  // that long.
  std::lock_guard<std::mutex> lock(mu_);
  // One inhibit is held at a time: a repeated call succeeds without a new request, and its
  // application and reason are not sent.
  if (held_) return true;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log_line("[safe_ffi]", std::string("no session bus for the screen-saver inhibit: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "Inhibit",
                                            g_variant_new("(ss)", application.c_str(), reason.c_str()),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    log_line("[safe_ffi]", std::string("screen-saver inhibit unavailable: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return false;
  }
  // The service identifies the inhibit by this number, and uninhibit has to send it back.
  g_variant_get(r, "(u)", &cookie_);
  g_variant_unref(r);
  held_ = true;
  return true;
}

void DbusScreenSaverInhibitor::uninhibit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return;
  // Cleared before the bus is tried, so even if the release cannot be delivered, the next inhibit
  // makes a fresh request instead of returning early.
  held_ = false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_),
                                            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
}

}  // namespace zx::native

/*
 * Turns the core's menu entries into GMenu sections and GActions, then carries activations back.
 * build_app_menu stores the App and the GtkApplication in a process-wide context before it creates
 * actions, and the signal handlers read them from there, since their user data holds at most an
 * enum value. The program's own items go through on_item, which maps the action name to an item id
 * and posts the event. Standard items go through on_standard, which acts on the GTK windows or the
 * page view at once.
 */
#include "native/app_menu.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/menu.hpp"
#include "shell/shell_state.hpp"

#include <webkit2/webkit2.h>

#include <map>
#include <memory>

namespace zx::native {

namespace {

// The id map is needed because menu_action_name loses information: an id cannot be worked out from
// its action name again.
struct MenuContext {
  App* app = nullptr;
  GtkApplication* gtk_app = nullptr;
  std::map<std::string, std::string> ids;  // action name -> item id
};

// One context for the process: the menu is built once and lives until exit.
MenuContext& context() {
  static MenuContext ctx;
  return ctx;
}

// Null until build_app_menu has stored the application, and also when the application has no
// window, so callers test the result.
GtkWindow* active_window() {
  auto& ctx = context();
  return ctx.gtk_app ? gtk_application_get_active_window(ctx.gtk_app) : nullptr;
}

// Finds the page view only as the direct child of the window. With another widget between them
// this returns null and the editing items do nothing.
WebKitWebView* active_view() {
  GtkWindow* w = active_window();
  if (!w) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

void on_item(GSimpleAction* action, GVariant*, gpointer) {
  auto& ctx = context();
  auto it = ctx.ids.find(g_action_get_name(G_ACTION(action)));
  if (it == ctx.ids.end() || !ctx.app) return;
  App* app = ctx.app;
  // The id is copied because the posted task outlives this handler. The task holds a plain App
  // pointer, so the App must still exist when it runs.
  const std::string id = it->second;
  // After the menu has closed: the quit confirmation opens a modal dialog.
  app->main_thread().post([app, id] { handle_menu_event(*app, id); });
}

void editing(const char* command) {
  if (WebKitWebView* v = active_view()) webkit_web_view_execute_editing_command(v, command);
}

// The item travels as an integer packed into the user-data pointer, so there is nothing to
// allocate or free.
void on_standard(GSimpleAction* action, GVariant*, gpointer data) {
  const auto item = static_cast<StandardItem>(GPOINTER_TO_INT(data));
  (void)action;
  auto& ctx = context();
  switch (item) {
    case StandardItem::Undo: editing(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: editing(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: editing(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: editing(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: editing(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll: editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::CloseWindow:
      if (GtkWindow* w = active_window()) gtk_window_close(w);  // close handlers decide
      break;
    case StandardItem::Minimize:
      if (GtkWindow* w = active_window()) gtk_window_iconify(w);
      break;
    case StandardItem::Maximize:
      if (GtkWindow* w = active_window()) {
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
      }
      break;
    // Windows are iconified, not hidden, so GTK still counts them as visible and the same test
    // under ShowAll finds them again. Windows that are hidden already are passed over in both
    // loops.
    case StandardItem::Hide:
      for (GList* l = gtk_application_get_windows(ctx.gtk_app); l; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_iconify(GTK_WINDOW(l->data));
      }
      break;
    case StandardItem::ShowAll:
      for (GList* l = gtk_application_get_windows(ctx.gtk_app); l; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_deiconify(GTK_WINDOW(l->data));
      }
      break;
    case StandardItem::Services:
    case StandardItem::HideOthers:
      break;  // nothing of the kind on this desktop
  }
}

// Accelerator of a standard item, as this desktop has it; `bound` tells
// whether the application binds it (editing keys stay with the page view).
struct StandardAccel {
  const char* accel;
  bool bound;
};

// Maximize, ShowAll, Services and HideOthers fall to the default and have no shortcut. Where bound
// is false, build_app_menu neither binds the key nor shows it.
StandardAccel standard_accel(StandardItem item) {
  switch (item) {
    case StandardItem::Undo: return {"<Control>z", false};
    case StandardItem::Redo: return {"<Control><Shift>z", false};
    case StandardItem::Cut: return {"<Control>x", false};
    case StandardItem::Copy: return {"<Control>c", false};
    case StandardItem::Paste: return {"<Control>v", false};
    case StandardItem::SelectAll: return {"<Control>a", false};
    case StandardItem::CloseWindow: return {"<Control>w", true};
    case StandardItem::Minimize: return {"<Control>m", true};
    case StandardItem::Hide: return {"<Control>h", true};
    default: return {"", false};
  }
}

// A null name makes build_app_menu leave the entry out. The "std-" prefix keeps these names apart
// from the "item-" names in the action map they share.
const char* standard_action(StandardItem item) {
  switch (item) {
    case StandardItem::Services: return nullptr;
    case StandardItem::HideOthers: return nullptr;
    case StandardItem::Hide: return "std-hide";
    case StandardItem::ShowAll: return "std-show-all";
    case StandardItem::Undo: return "std-undo";
    case StandardItem::Redo: return "std-redo";
    case StandardItem::Cut: return "std-cut";
    case StandardItem::Copy: return "std-copy";
    case StandardItem::Paste: return "std-paste";
    case StandardItem::SelectAll: return "std-select-all";
    case StandardItem::CloseWindow: return "std-close-window";
    case StandardItem::Minimize: return "std-minimize";
    case StandardItem::Maximize: return "std-maximize";
  }
  return nullptr;
}

}  // namespace

// Keeps ASCII letters, digits and hyphens and turns any other byte into a hyphen, since GAction
// names allow few characters: "view:full_screen" becomes "item-view-full-screen". Ids must differ
// in more than the replaced characters, or two items would share one action and one map entry.
std::string menu_action_name(const std::string& id) {
  std::string name = "item-";
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(ok ? c : '-');
  }
  return name;
}

Expected<void> build_app_menu(App& app, GtkApplication* gtk_app) {
  if (!gtk_app) return Unexpected{"no application to hold the menu"};
  auto& ctx = context();
  ctx.app = &app;
  ctx.gtk_app = gtk_app;

  GMenu* bar = g_menu_new();
  for (const auto& sub : app_menu_model()) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // GTK draws separators between sections, so a separator entry just ends the current section.
    // Empty sections are dropped: separator, A, separator, separator, B gives two sections, {A}
    // and {B}. The menu takes its own reference, so the unref gives up only ours.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& e : sub.entries) {
      if (e.kind == MenuEntry::Kind::Separator) {
        close_section();
        continue;
      }
      std::string action;
      std::string title;
      std::string accel;
      bool bind = true;
      if (e.kind == MenuEntry::Kind::Item) {
        action = menu_action_name(e.id);
        title = e.title;
        accel = gtk_accelerator(e.accelerator);
        ctx.ids[action] = e.id;
        GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
        g_signal_connect(a, "activate", G_CALLBACK(on_item), nullptr);
        g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(a));
        g_object_unref(a);
      } else {
        const char* name = standard_action(e.standard);
        if (!name) continue;
        action = name;
        title = standard_item_title(e.standard);
        const StandardAccel sa = standard_accel(e.standard);
        accel = sa.accel;
        bind = sa.bound;
        // One action serves a standard item that appears more than once in the menu.
        if (!g_action_map_lookup_action(G_ACTION_MAP(gtk_app), name)) {
          GSimpleAction* a = g_simple_action_new(name, nullptr);
          g_signal_connect(a, "activate", G_CALLBACK(on_standard),
                           GINT_TO_POINTER(static_cast<int>(e.standard)));
          g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(a));
          g_object_unref(a);
        }
      }
      // GtkApplication exposes its actions under the "app" prefix; the action map itself holds the
      // bare name.
      const std::string detailed = "app." + action;
      GMenuItem* item = g_menu_item_new(title.c_str(), detailed.c_str());
      // Editing keys are left to the page view, which handles them itself
      // (an accelerator, even one only shown in the menu, would take them).
      if (!accel.empty() && bind) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gtk_app, detailed.c_str(), accels);
        g_menu_item_set_attribute(item, "accel", "s", accel.c_str());
      }
      g_menu_append_item(section, item);
      g_object_unref(item);
    }
    close_section();
    // close_section leaves a new empty section behind each time; this frees the last one.
    g_object_unref(section);
    g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(gtk_app, G_MENU_MODEL(bar));
  g_object_unref(bar);
  // An application window takes the application's menu bar into its own
  // only when it is realised or when "gtk-shell-shows-menubar" changes; the
  // windows are realised before the menu exists, so they are told again now.
  // Where the desktop shows the menu itself the setting is true and the
  // windows keep none of their own.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_notify(G_OBJECT(settings), "gtk-shell-shows-menubar");
  }
  shell_state(app).menu_built = true;
  return {};
}

bool menubar_shown_on(const std::string& label) { return label == "controller" || label == "output"; }

void set_menubar_visible(GtkWidget* window, bool visible) {
  if (window && GTK_IS_APPLICATION_WINDOW(window)) {
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), visible);
  }
}

}  // namespace zx::native

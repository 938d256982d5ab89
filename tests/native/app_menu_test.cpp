// The GTK menu bar on a real X server: structure, accelerators, activation.
#include "native/app_menu.hpp"

#include "shell/menu.hpp"
#include "shell/shell_state.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zx;

namespace {

bool gtk_ready() {
  // The static makes GTK start up once per process and keeps the answer for later tests.
  // gtk_init_check returns false when no display can be opened, where gtk_init would end the
  // program, so each test can skip instead.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Labels of a menu model, sections flattened, "-" between sections.
std::vector<std::string> labels(GMenuModel* m) {
  std::vector<std::string> out;
  const int n = g_menu_model_get_n_items(m);
  for (int i = 0; i < n; ++i) {
    if (GMenuModel* section = g_menu_model_get_item_link(m, i, G_MENU_LINK_SECTION)) {
      // The dash goes in only when something precedes it, so a leading section gets none: sections
      // {A} and {B, C} come out as A, -, B, C.
      if (!out.empty()) out.push_back("-");
      for (auto& l : labels(section)) out.push_back(l);
      // g_menu_model_get_item_link hands over a reference, which has to be dropped once the
      // section's labels are copied.
      g_object_unref(section);
      continue;
    }
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    // An item without a label attribute leaves the pointer null. The "?" keeps its place in the
    // list, so a missing label shows up as a mismatch rather than a shorter list.
    out.push_back(label ? label : "?");
    g_free(label);
  }
  return out;
}

// The accelerator bound to an action, in one spelling (GTK answers
// <Primary> for <Control>).
std::string accels(GtkApplication* app, const std::string& action) {
  gchar** list = gtk_application_get_accels_for_action(app, action.c_str());
  std::string out;
  // An action with no accelerator gives an empty string. Where several are bound, the first one
  // alone is compared.
  if (list && list[0]) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(list[0], &key, &mods);
    gchar* name = gtk_accelerator_name(key, mods);
    out = name;
    g_free(name);
  }
  g_strfreev(list);
  return out;
}

std::string canonical(const std::string& accel) {
  // Matches what accels() returns for an unbound action, so an item without an accelerator
  // compares equal as "" on both sides. Anything else takes the same parse-and-name round trip as
  // in accels().
  if (accel.empty()) return "";
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

// A registered GtkApplication of its own, with the menu built on it.
struct MenuFixture {
  test::TestApp t;
  GtkApplication* gtk_app = nullptr;
  std::vector<json> actions;

  MenuFixture() {
    // The counter gives each fixture in the process its own application id.
    // G_APPLICATION_NON_UNIQUE also keeps registration from handing over to another running
    // instance with the same id.
    static int n = 0;
    const std::string id = "live.zemlox.menutest" + std::to_string(++n);
    gtk_app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    // GTK accepts a menu bar for an application only after it is registered, so this has to come
    // before any test calls build_app_menu.
    g_application_register(G_APPLICATION(gtk_app), nullptr, nullptr);
    // Payloads are kept in arrival order, so tests can compare whole sequences. The sink captures
    // this, so the fixture must stay at one address while events can arrive.
    t.app().add_event_sink([this](const std::string& name, const json& p) {
      if (name == "menu-action") actions.push_back(p);
    });
  }
  ~MenuFixture() { g_object_unref(gtk_app); }
  void pump() {
    // FALSE means do not block: the loop drains what GLib has ready and stops. The app's pending
    // work runs afterwards, so work queued by a GLib callback is handled in the same pump. Tests
    // call this before reading actions.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    t.main().run_pending();
  }
};

}  // namespace

TEST(AppMenuGtk, EverySubmenuItemAndAccelerator) {
  if (!gtk_ready()) GTEST_SKIP() << "no X display";
  MenuFixture fx;
  ASSERT_TRUE(native::build_app_menu(fx.t.app(), fx.gtk_app).ok());
  EXPECT_TRUE(shell_state(fx.t.app()).menu_built);
  GMenuModel* bar = gtk_application_get_menubar(fx.gtk_app);
  ASSERT_NE(bar, nullptr);
  // This must be an ASSERT, since the loop below indexes the expected lists and titles by position
  // up to 4.
  ASSERT_EQ(g_menu_model_get_n_items(bar), 4);
  const std::vector<std::vector<std::string>> expected = {
      {"About ZEMLOX.LIVE", "-", "Preferences", "-", "Hide Zemlox-QTV", "Show All", "-", "Quit Zemlox-QTV"},
      {"Save Project", "Open Project..."},
      {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"},
      {"Close Window", "-", "Reset Window Positions (Safe Fix)", "Back to Launcher", "-", "Open Controller",
       "Open Receiver", "Open Output Manager", "Open Media Controller", "Open Table Overlay", "Open Sponsor Display",
       "-", "Minimize", "Maximize"},
  };
  const char* titles[] = {"Zemlox-QTV", "File", "Edit", "Window"};
  for (int i = 0; i < 4; ++i) {
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    EXPECT_STREQ(label, titles[i]);
    g_free(label);
    GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(labels(sub), expected[static_cast<std::size_t>(i)]) << titles[i];
    g_object_unref(sub);
  }
  // Every item of our own with its accelerator, Ctrl standing for Cmd.
  for (const auto& sub : app_menu_model()) {
    for (const auto& e : sub.entries) {
      // Other kinds of entry are passed over; their labels were already compared with the expected
      // lists above.
      if (e.kind != MenuEntry::Kind::Item) continue;
      EXPECT_EQ(accels(fx.gtk_app, "app." + native::menu_action_name(e.id)), canonical(gtk_accelerator(e.accelerator)))
          << e.id;
    }
  }
  // The loop takes both the action and its accelerator from app_menu_model(), so a wrong key in
  // that table would still pass there. These literals pin a few bindings independently.
  EXPECT_EQ(accels(fx.gtk_app, "app.item-quit-app"), canonical("<Control>q"));
  EXPECT_EQ(accels(fx.gtk_app, "app.item-settings"), canonical("<Control>comma"));
  EXPECT_EQ(accels(fx.gtk_app, "app.item-open-sponsor"), canonical("<Control>6"));
  EXPECT_EQ(accels(fx.gtk_app, "app.item-back-launcher"), "");
  // Editing keys stay with the page view.
  EXPECT_EQ(accels(fx.gtk_app, "app.std-copy"), "");
}

TEST(AppMenuGtk, ItemsAndTheirKeysReachThePagesAsMenuAction) {
  if (!gtk_ready()) GTEST_SKIP() << "no X display";
  MenuFixture fx;
  ASSERT_TRUE(native::build_app_menu(fx.t.app(), fx.gtk_app).ok());
  // The application is itself the action group, so names here lack the "app." prefix that the
  // accelerator lookups need. The payload is the entry id with underscores: "item-zvx-save"
  // arrives as "zvx_save".
  g_action_group_activate_action(G_ACTION_GROUP(fx.gtk_app), "item-zvx-save", nullptr);
  g_action_group_activate_action(G_ACTION_GROUP(fx.gtk_app), "item-open-table-telop", nullptr);
  fx.pump();
  EXPECT_EQ(fx.actions, (std::vector<json>{"zvx_save", "open_table_telop"}));

  // A key press in an application window: Ctrl+1 is "Open Controller".
  GtkWidget* win = gtk_application_window_new(fx.gtk_app);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  // Mapping completes through events from the X server, so the loop keeps pumping until the window
  // is mapped. The ten-second limit turns a window that never appears into a failed assertion
  // instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gtk_widget_get_mapped(win) && std::chrono::steady_clock::now() < deadline) fx.pump();
  ASSERT_TRUE(gtk_widget_get_mapped(win));
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event owns its window reference and gdk_event_free releases it, so an extra one is taken
  // here. Without it the window's own reference would be lost.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = GDK_CONTROL_MASK;
  ev->key.keyval = GDK_KEY_1;
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_1, &keys,
                                        &n_keys) &&
      n_keys > 0) {
    // GTK matches accelerators from the hardware keycode and modifier state as well as the keyval,
    // so a keycode that produces "1" on the current keymap is filled in.
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  // Dispatches the event straight into GTK, without a round trip through the X server.
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  fx.pump();
  // Had the key done nothing, the last entry would still be "open_table_telop" from the
  // activations above.
  EXPECT_EQ(fx.actions.back(), "open_ctrl");

  // The menu bar is shown only where asked.
  native::set_menubar_visible(win, false);
  EXPECT_FALSE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(win)));
  gtk_widget_destroy(win);
  fx.pump();
}

namespace {

// The first widget of `type` under `w`, internal children included.
GtkWidget* find_widget(GtkWidget* w, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  struct Search {
    GType type;
    GtkWidget* found;
  } s{type, nullptr};
  // The window's menu bar is an internal child, which gtk_container_forall visits and
  // gtk_container_get_children leaves out.
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        // The walk cannot be stopped early, so once a match is stored the remaining children are
        // skipped. The search is depth first.
        if (!s->found) s->found = find_widget(child, s->type);
      },
      &s);
  return s.found;
}

// The item of a menu shell with this label (mnemonics stripped), or null.
GtkMenuItem* item_labelled(GtkWidget* shell, const std::string& text) {
  GtkMenuItem* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = kids; l && !found; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (label && text == label) found = GTK_MENU_ITEM(l->data);
  }
  // The list is ours to free but its widgets are not: the returned item still belongs to the shell
  // and lasts only as long as it does.
  g_list_free(kids);
  return found;
}

}  // namespace

// The windows exist (realised and shown) before the set-up step builds the
// menu; with no desktop showing the menu, each window then shows the menu
// bar itself, and its items work from there.
TEST(AppMenuGtk, WindowsMadeBeforeTheMenuShowItsBar) {
  if (!gtk_ready()) GTEST_SKIP() << "no X display";
  MenuFixture fx;
  gboolean shell_shows = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-shell-shows-menubar", &shell_shows, nullptr);
  // When this setting is on, GTK leaves the bar to the desktop and puts none in the window, so
  // there would be nothing to find.
  if (shell_shows) GTEST_SKIP() << "the desktop shows the menu bar itself";
  GtkWidget* win = gtk_application_window_new(fx.gtk_app);
  native::set_menubar_visible(win, true);
  // Realising now, while the application has no menu, sets up the case under test: the bar has to
  // appear in a window that already exists.
  gtk_widget_realize(win);
  gtk_widget_show_all(win);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gtk_widget_get_mapped(win) && std::chrono::steady_clock::now() < deadline) fx.pump();
  ASSERT_TRUE(gtk_widget_get_mapped(win));

  ASSERT_TRUE(native::build_app_menu(fx.t.app(), fx.gtk_app).ok());
  fx.pump();
  GtkWidget* bar = find_widget(win, GTK_TYPE_MENU_BAR);
  ASSERT_NE(bar, nullptr) << "no menu bar in the window";
  EXPECT_TRUE(gtk_widget_get_visible(bar));
  std::vector<std::string> tops;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = kids; l; l = l->next) {
    if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) tops.emplace_back(label);
  }
  g_list_free(kids);
  EXPECT_EQ(tops, (std::vector<std::string>{"Zemlox-QTV", "File", "Edit", "Window"}));

  // Items chosen in the window's own bar reach the pages.
  const std::vector<std::pair<std::string, std::string>> picks = {
      {"File", "Save Project"}, {"File", "Open Project..."}, {"Window", "Back to Launcher"},
      {"Window", "Reset Window Positions (Safe Fix)"}};
  for (const auto& [menu, entry] : picks) {
    GtkMenuItem* top = item_labelled(bar, menu);
    ASSERT_NE(top, nullptr) << menu;
    GtkWidget* sub = gtk_menu_item_get_submenu(top);
    ASSERT_NE(sub, nullptr) << menu;
    GtkMenuItem* item = item_labelled(sub, entry);
    ASSERT_NE(item, nullptr) << entry;
    // Activates the item directly, without opening its menu. Pumping after each pick delivers its
    // event before the next, so actions follows the order of picks.
    gtk_menu_item_activate(item);
    fx.pump();
  }
  EXPECT_EQ(fx.actions, (std::vector<json>{"zvx_save", "zvx_load", "back_launcher", "reset_pos"}));

  // A window made after the menu shows it too; one told not to shows none.
  GtkWidget* later = gtk_application_window_new(fx.gtk_app);
  gtk_widget_realize(later);
  GtkWidget* bare = gtk_application_window_new(fx.gtk_app);
  native::set_menubar_visible(bare, false);
  gtk_widget_realize(bare);
  fx.pump();
  GtkWidget* later_bar = find_widget(later, GTK_TYPE_MENU_BAR);
  // gtk_widget_get_visible reads the bar's own flag and ignores its parents, so realising the
  // window is enough and it need not be shown.
  EXPECT_TRUE(later_bar && gtk_widget_get_visible(later_bar));
  GtkWidget* bare_bar = find_widget(bare, GTK_TYPE_MENU_BAR);
  // Either outcome counts as hidden: no bar was created, or one exists but is not visible.
  EXPECT_TRUE(!bare_bar || !gtk_widget_get_visible(bare_bar));
  // GTK keeps its own reference to toplevel windows, so they go away only when destroyed. The last
  // pump lets the teardown settle before the fixture releases the application.
  gtk_widget_destroy(bare);
  gtk_widget_destroy(later);
  gtk_widget_destroy(win);
  fx.pump();
}

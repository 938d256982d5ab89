// The application menu bar on GTK: a GtkApplication menu model built from the
// core's model, one application action per item, Ctrl for Cmd.
#pragma once

#include "common/expected.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace zx {
class App;
}

namespace zx::native {

// Builds the menu bar and its actions on `gtk_app` and makes it the
// application's menu. Activations of our own items run handle_menu_event on
// the main thread. An error ends start-up.
Expected<void> build_app_menu(App& app, GtkApplication* gtk_app);

// Whether the window with this label shows the menu bar: the operator's main
// windows (controller and output manager). Every window takes the keys.
bool menubar_shown_on(const std::string& label);

// Shows or hides the menu bar inside one application window.
void set_menubar_visible(GtkWidget* window, bool visible);

// The action name ("app.menu.<id>") of an item of our own.
std::string menu_action_name(const std::string& id);

}  // namespace zx::native

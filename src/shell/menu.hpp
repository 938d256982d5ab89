// The application menu bar: its model (every submenu, item id and
// accelerator), the handler of item activations and the two commands that
// enable items by id. The platform layer builds its menu from the model.
#pragma once

#include "core/command.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zx {

class App;

// Ready-made items whose titles and actions are the platform's.
enum class StandardItem {
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  CloseWindow,
  Minimize,
  Maximize,
};

struct MenuEntry {
  enum class Kind { Item, Standard, Separator };
  Kind kind = Kind::Item;
  std::string id;           // items only
  std::string title;        // items only
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
  StandardItem standard = StandardItem::Services;  // standard items only
};

struct Submenu {
  std::string id;  // top-level entry id
  std::string title;
  std::vector<MenuEntry> entries;
};

// The menu bar, left to right.
const std::vector<Submenu>& app_menu_model();
// Ids handled by set_window_menu_enabled, in order.
const std::vector<std::string>& window_menu_ids();
// The accelerator in GTK's syntax, Ctrl standing for Cmd ("CmdOrCtrl+," gives
// "<Control>comma"); empty for none.
std::string gtk_accelerator(const std::string& accelerator);
// The standard item's title on this platform.
std::string standard_item_title(StandardItem item);

// The launcher ("main") swallows Ctrl+1 … Ctrl+6, and the same digits with
// Super (where the Command key sits): the Window menu's accelerators would
// otherwise open a mode's hidden window before any mode was launched. `key`
// is the character the key types (keypad digits included); the page does not
// see a swallowed key either.
bool launcher_swallows_key(std::string_view window_label, char32_t key, bool ctrl, bool super);

// Runs on the main thread for every activation of an item of our own.
void handle_menu_event(App& app, const std::string& id);

namespace cmd {
CommandResult set_menu_item_enabled(App&, const Args&);
CommandResult set_window_menu_enabled(App&, const Args&);
}  // namespace cmd

}  // namespace zx

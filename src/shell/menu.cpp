/*
 * Defines the menu bar as plain data, puts accelerators and standard titles into the form the
 * platform needs, and acts on activated items. The ids tie the parts together: handle_menu_event
 * deals with settings, quit and about itself and sends every other id on as a "menu-action" event,
 * so an id changed in the model must also be changed where it is handled. The two enabling
 * commands look at the top-level ids of the same model and at the menu_built flag in the shell's
 * state.
 */
#include "shell/menu.hpp"

#include "core/app.hpp"
#include "shell/quit.hpp"
#include "shell/shell_state.hpp"
#include "core/window_host.hpp"
#include "shell/windows.hpp"

namespace zx {

namespace {

MenuEntry item(const char* id, const char* title, const char* accel = "") {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Item;
  e.id = id;
  e.title = title;
  e.accelerator = accel;
  return e;
}
MenuEntry standard(StandardItem s) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Standard;
  e.standard = s;
  return e;
}
MenuEntry separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Separator;
  return e;
}

}  // namespace

// The model is built on the first call and lives until the program ends, so callers may keep
// references into it.
const std::vector<Submenu>& app_menu_model() {
  static const std::vector<Submenu> model = {
      {"menu_app",
       "Zemlox-QTV",
       {item("about_zemlox", "About ZEMLOX.LIVE"), separator(), item("settings", "Preferences", "CmdOrCtrl+,"),
        separator(), standard(StandardItem::Services), separator(), standard(StandardItem::Hide),
        standard(StandardItem::HideOthers), standard(StandardItem::ShowAll), separator(),
        item("quit_app", "Quit Zemlox-QTV", "CmdOrCtrl+Q")}},
      {"menu_file",
       "File",
       {item("zvx_save", "Save Project", "CmdOrCtrl+S"), item("zvx_load", "Open Project...", "CmdOrCtrl+O")}},
      {"menu_edit",
       "Edit",
       {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
        standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}},
      {"menu_window",
       "Window",
       {standard(StandardItem::CloseWindow), separator(),
        item("reset_pos", "Reset Window Positions (Safe Fix)", "CmdOrCtrl+R"),
        item("back_launcher", "Back to Launcher"), separator(), item("open_ctrl", "Open Controller", "CmdOrCtrl+1"),
        item("open_rec", "Open Receiver", "CmdOrCtrl+2"), item("open_out", "Open Output Manager", "CmdOrCtrl+3"),
        item("open_media", "Open Media Controller", "CmdOrCtrl+4"),
        item("open_table_telop", "Open Table Overlay", "CmdOrCtrl+5"),
        item("open_sponsor", "Open Sponsor Display", "CmdOrCtrl+6"), separator(), standard(StandardItem::Minimize),
        standard(StandardItem::Maximize)}},
  };
  return model;
}

// These ids must match items of the Window submenu above; back_launcher is the one item with an id
// there that is not listed.
const std::vector<std::string>& window_menu_ids() {
  static const std::vector<std::string> ids = {"open_ctrl",        "open_rec",     "open_out", "open_media",
                                               "open_table_telop", "open_sponsor", "reset_pos"};
  return ids;
}

bool launcher_swallows_key(std::string_view window_label, char32_t key, bool ctrl, bool super) {
  // The range mirrors the accelerators CmdOrCtrl+1 to CmdOrCtrl+6 of the model, so a seventh would
  // need a wider range here. Ctrl+7, or a plain 1, passes through.
  return window_label == "main" && (ctrl || super) && key >= U'1' && key <= U'6';
}

// Takes known modifiers off the front one by one and then translates the key that is left:
// "CmdOrCtrl+Shift+S" collects "<Control>" and "<Shift>", leaves "S" and gives
// "<Control><Shift>s".
std::string gtk_accelerator(const std::string& accelerator) {
  if (accelerator.empty()) return "";
  std::string mods;
  std::string rest = accelerator;
  for (;;) {
    auto plus = rest.find('+');
    // A lone "+" key is the key itself, not a separator.
    if (plus == std::string::npos || plus + 1 == rest.size()) break;
    const std::string mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Cmd" || mod == "Command" || mod == "Ctrl" ||
        mod == "Control") {
      mods += "<Control>";
    } else if (mod == "Shift") {
      mods += "<Shift>";
    } else if (mod == "Alt" || mod == "Option") {
      mods += "<Alt>";
    } else {
      // An unknown prefix ends the loop and stays part of the key, so "Foo+A" comes back
      // unchanged.
      break;
    }
    rest = rest.substr(plus + 1);
  }
  std::string key;
  if (rest == ",") {
    key = "comma";
  } else if (rest == ".") {
    key = "period";
  } else if (rest == "+") {
    key = "plus";
  } else if (rest == "-") {
    key = "minus";
  } else if (rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z') {
    key = std::string(1, static_cast<char>(rest[0] - 'A' + 'a'));
  } else {
    // Longer key names such as "F5" pass through as they are.
    key = rest;
  }
  return mods + key;
}

std::string standard_item_title(StandardItem item) {
  switch (item) {
    case StandardItem::Services: return "Services";
    case StandardItem::Hide: return "Hide Zemlox-QTV";
    case StandardItem::HideOthers: return "Hide Others";
    case StandardItem::ShowAll: return "Show All";
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::CloseWindow: return "Close Window";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
  }
  // The switch covers every StandardItem, so only a value outside the enumeration gets here.
  return "";
}

void handle_menu_event(App& app, const std::string& id) {
  WindowHost* w = app.windows();
  if (id == "settings") {
    if (!w || !w->exists(win::kSettings)) return;
    // The settings window is centred by hand on the primary monitor, in physical pixels; the
    // host's own centring serves only when no primary monitor is known. If the window's size
    // cannot be read, it is shown where it is.
    if (auto m = physical_primary(*w)) {
      if (auto outer = window_outer_size(*w, win::kSettings)) {
        // Integer division truncates toward zero.
        const std::int64_t x = m->x + (static_cast<std::int64_t>(m->width) - outer->width) / 2;
        // The signed 64-bit difference lets a window taller than the monitor get a negative
        // offset: 1080 less 1280, halved, is -100.
        const std::int64_t y = m->y + (static_cast<std::int64_t>(m->height) - outer->height) / 2;
        set_physical_position(*w, win::kSettings, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      }
    } else {
      w->center(win::kSettings);
    }
    w->show(win::kSettings);
    w->focus(win::kSettings);
    return;
  }
  if (id == "quit_app") {
    confirm_quit(app);
    return;
  }
  if (id == "about_zemlox") {
    if (!w || !w->exists(win::kAbout)) return;
    w->center(win::kAbout);
    w->show(win::kAbout);
    w->focus(win::kAbout);
    return;
  }
  app.emit("menu-action", id);
}

namespace cmd {

namespace {
// Only the top-level entries (the submenus) are searched.
const Submenu* find_top_level(const std::string& id) {
  for (const auto& s : app_menu_model()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}
}  // namespace

CommandResult set_menu_item_enabled(App& app, const Args& args) {
  // Before the menu is built this command answers an error, while set_window_menu_enabled answers
  // Ok.
  if (!shell_state(app).menu_built) return CommandResult::Err("Application menu not found");
  const std::string id = args.text("id");
  // For example "menu_file" is found and answers Ok, while "zvx_save" lies inside that submenu and
  // answers the error.
  if (!find_top_level(id)) return CommandResult::Err("Menu item '" + id + "' not found");
  // Every top-level entry is a submenu, not a plain item: nothing changes.
  return CommandResult::Ok();
}

CommandResult set_window_menu_enabled(App& app, const Args&) {
  if (!shell_state(app).menu_built) return CommandResult::Ok();
  // The Window-menu items lie inside the Window submenu, so none is found at
  // the top level and the menu stays as it is (a launch never re-enables it).
  for (const auto& id : window_menu_ids()) (void)find_top_level(id);
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

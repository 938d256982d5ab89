/*
 * Checks the application menu as plain data and through its effects, with no real menu on screen.
 * The model tests flatten a submenu to strings and compare whole lists, so an entry that is moved,
 * renamed, added or dropped shows up. Two tables cover the accelerator text for GTK and the digit
 * keys the launcher keeps from its page. The event and command tests install FakeWindows or call
 * commands on a TestApp, then read the window log, the events seen by a sink, or the error text.
 * The commands depend on the menu_built flag of the shell state, which a test sets by hand.
 */
#include "shell/menu.hpp"

#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

using namespace zx;
using namespace zx::test;

namespace {

// "title|id|accelerator" per plain item, "-" per separator, "std:Title" per standard item.
std::vector<std::string> flatten(const Submenu& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) {
    switch (e.kind) {
      // Both bars stay when an item has no accelerator, so the About entry ends in a bar: "About
      // ZEMLOX.LIVE|about_zemlox|". A shortcut given to it later would change the string and fail
      // the comparison.
      case MenuEntry::Kind::Item: out.push_back(e.title + "|" + e.id + "|" + e.accelerator); break;
      case MenuEntry::Kind::Separator: out.push_back("-"); break;
      case MenuEntry::Kind::Standard: out.push_back("std:" + standard_item_title(e.standard)); break;
    }
  }
  return out;
}

}  // namespace

TEST(MenuModel, EveryEntryInOrder) {
  const auto& m = app_menu_model();
  // Ends the test if a submenu is gone, since m[0] to m[3] are indexed below without another
  // check.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].title, "Zemlox-QTV");
  EXPECT_EQ(flatten(m[0]), (std::vector<std::string>{"About ZEMLOX.LIVE|about_zemlox|", "-",
                                                      "Preferences|settings|CmdOrCtrl+,", "-", "std:Services", "-",
                                                      "std:Hide Zemlox-QTV", "std:Hide Others", "std:Show All", "-",
                                                      "Quit Zemlox-QTV|quit_app|CmdOrCtrl+Q"}));
  EXPECT_EQ(m[1].title, "File");
  EXPECT_EQ(flatten(m[1]),
            (std::vector<std::string>{"Save Project|zvx_save|CmdOrCtrl+S", "Open Project...|zvx_load|CmdOrCtrl+O"}));
  EXPECT_EQ(m[2].title, "Edit");
  EXPECT_EQ(flatten(m[2]), (std::vector<std::string>{"std:Undo", "std:Redo", "-", "std:Cut", "std:Copy", "std:Paste",
                                                      "std:Select All"}));
  EXPECT_EQ(m[3].title, "Window");
  EXPECT_EQ(flatten(m[3]),
            (std::vector<std::string>{"std:Close Window", "-", "Reset Window Positions (Safe Fix)|reset_pos|CmdOrCtrl+R",
                                      "Back to Launcher|back_launcher|", "-", "Open Controller|open_ctrl|CmdOrCtrl+1",
                                      "Open Receiver|open_rec|CmdOrCtrl+2", "Open Output Manager|open_out|CmdOrCtrl+3",
                                      "Open Media Controller|open_media|CmdOrCtrl+4",
                                      "Open Table Overlay|open_table_telop|CmdOrCtrl+5",
                                      "Open Sponsor Display|open_sponsor|CmdOrCtrl+6", "-", "std:Minimize",
                                      "std:Maximize"}));
  // The order is not that of the submenu: reset_pos stands before the open ids there but after
  // them here. back_launcher is in the submenu and not in this list.
  EXPECT_EQ(window_menu_ids(), (std::vector<std::string>{"open_ctrl", "open_rec", "open_out", "open_media",
                                                         "open_table_telop", "open_sponsor", "reset_pos"}));
}

TEST(MenuModel, ItemIdsAreUnique) {
  // Submenus and plain items share one set, because a command can find either by its id.
  // Separators and standard items are passed over.
  std::set<std::string> ids;
  for (const auto& s : app_menu_model()) {
    EXPECT_TRUE(ids.insert(s.id).second) << s.id;
    for (const auto& e : s.entries) {
      if (e.kind == MenuEntry::Kind::Item) {
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
      }
    }
  }
}

TEST(GtkAccelerator, CtrlStandsForCmd) {
  // Letters turn to lower case and punctuation to its key name. In "CmdOrCtrl++" the last plus is
  // the key itself, so splitting at each plus sign would lose it. An empty accelerator stays
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+,", "<Control>comma"}, {"CmdOrCtrl+Q", "<Control>q"}, {"CmdOrCtrl+1", "<Control>1"},
      {"CmdOrCtrl+Shift+S", "<Control><Shift>s"}, {"CmdOrCtrl++", "<Control>plus"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gtk_accelerator(in), out) << in;
}

TEST(LauncherKeys, CtrlOrSuperWithOneToSixOnlyInTheLauncher) {
  struct Case {
    const char* label;
    char32_t key;
    bool ctrl, super;
    bool swallowed;
  };
  const Case cases[] = {
      {"main", U'1', true, false, true},        {"main", U'6', true, false, true},
      {"main", U'3', false, true, true},        // Super stands where Command sits
      {"main", U'7', true, false, false},       {"main", U'0', true, false, false},
      {"main", U'1', false, false, false},      // a plain digit reaches the page
      {"main", U'q', true, false, false},       // the Quit accelerator stays
      {"controller", U'1', true, false, false},  // the Window menu works after a launch
      {"output", U'4', true, false, false},
  };
  for (const auto& c : cases) {
    // The key is cast for the failure text so that it prints as a number, 49 for the digit 1;
    // C++20 deletes streaming a char32_t to a narrow stream.
    EXPECT_EQ(launcher_swallows_key(c.label, c.key, c.ctrl, c.super), c.swallowed)
        << c.label << " " << static_cast<std::uint32_t>(c.key) << " ctrl=" << c.ctrl << " super=" << c.super;
  }
}

TEST(HandleMenuEvent, PreferencesCentredOnPrimaryAndInFront) {
  TestApp t;
  auto w = std::make_shared<FakeWindows>();
  w->add_configured_windows();
  w->set_displays({display(1, 0, 0, 1920, 1080, true)});
  w->scale = 2;  // physical pixels: 3840 × 2160; settings 1440 × 1400
  install(t.app(), w);
  handle_menu_event(t.app(), "settings");
  handle_menu_event(t.app(), "settings");  // twice: still one window, centred, in front
  // Physical (1200, 380) at scale 2.
  EXPECT_EQ(w->log_of("settings"), (std::vector<std::string>{"set_position 600,190", "show", "focus",
                                                              "set_position 600,190", "show", "focus"}));
  // No primary display known: the platform's centring.
  w->clear_log();
  w->set_displays({display(1, 0, 0, 1920, 1080, false)});
  handle_menu_event(t.app(), "settings");
  EXPECT_EQ(w->log_of("settings"), (std::vector<std::string>{"center", "show", "focus"}));
}

TEST(HandleMenuEvent, AboutOtherIdsAndMissingWindows) {
  TestApp t;
  auto w = std::make_shared<FakeWindows>();
  w->add_configured_windows();
  install(t.app(), w);
  std::vector<json> actions;
  // The sink is handed events by name, so it keeps just the menu actions; the payload of each is
  // the bare id as a JSON string.
  t.app().add_event_sink([&](const std::string& name, const json& p) {
    if (name == "menu-action") actions.push_back(p);
  });
  handle_menu_event(t.app(), "about_zemlox");
  EXPECT_EQ(w->log_of("about"), (std::vector<std::string>{"center", "show", "focus"}));
  for (const char* id : {"zvx_save", "reset_pos", "open_table_telop", "back_launcher"}) handle_menu_event(t.app(), id);
  EXPECT_EQ(actions, (std::vector<json>{"zvx_save", "reset_pos", "open_table_telop", "back_launcher"}));

  // With no windows configured, neither id has anything to show. Neither falls back to a menu
  // action either, so the count below stays at the four from before.
  auto bare = std::make_shared<FakeWindows>();
  install(t.app(), bare);
  handle_menu_event(t.app(), "settings");
  handle_menu_event(t.app(), "about_zemlox");
  EXPECT_TRUE(bare->log().empty());
  EXPECT_EQ(actions.size(), 4u);
}

TEST(MenuCommands, TopLevelLookupOnly) {
  TestApp t;
  // Before the menu is built the two commands differ: enabling one item answers an error, while
  // enabling the Window menu answers null without one.
  EXPECT_EQ(t.call("set_menu_item_enabled", {{"id", "zvx_save"}, {"enabled", false}}).error,
            "Application menu not found");
  EXPECT_EQ(t.call("set_window_menu_enabled", {{"enabled", false}}).value, nullptr);
  shell_state(t.app()).menu_built = true;
  // The id exists, but inside the Window submenu. The lookup stays at the top level, so the answer
  // is the same kind of error as for the unknown id below.
  EXPECT_EQ(t.call("set_menu_item_enabled", {{"id", "open_table_telop"}, {"enabled", false}}).error,
            "Menu item 'open_table_telop' not found");
  EXPECT_EQ(t.call("set_menu_item_enabled", {{"id", "nope"}, {"enabled", true}}).error, "Menu item 'nope' not found");
  // A submenu is found but is no plain item: nothing changes.
  EXPECT_TRUE(t.call("set_menu_item_enabled", {{"id", "menu_window"}, {"enabled", false}}).ok);
  EXPECT_EQ(t.call("set_window_menu_enabled", {{"enabled", false}}).value, nullptr);
}

// Project files (.zvx) and keyboard-shortcut files (.zvxshortcuts): the pages
// build and read their JSON text; these commands only carry that text between
// the page and the file the operator picks in a native dialog.
#pragma once

#include "core/command.hpp"

namespace zx {

class App;

namespace cmd {
// `data` (text) written unchanged; true when written, false when cancelled.
CommandResult save_zvx_dialog(App&, const Args&);
CommandResult save_shortcuts_dialog(App&, const Args&);
// The chosen file's text unchanged; null when cancelled.
CommandResult load_zvx_dialog(App&, const Args&);
CommandResult load_shortcuts_dialog(App&, const Args&);
}  // namespace cmd

}  // namespace zx

/*
 * Builds the import module's command list: the workbook commands come first, then the four
 * commands that open file dialogs.
 */
#include "import/command_rows.hpp"

#include "import/project_files.hpp"
#include "import/workbook_rows.hpp"

namespace zx::data_import {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  std::vector<CommandEntry> out = workbook_command_rows();
  // The rows sit in a vector because the elements of a plain braced list are const, and moving
  // from those would copy.
  for (auto& row : std::vector<CommandEntry>{
           // File dialogs wait on the operator: never on every task thread.
           waits_outside(on_task("save_zvx_dialog", {req("data", K::Text)}, cmd::save_zvx_dialog)),
           waits_outside(on_task("load_zvx_dialog", {}, cmd::load_zvx_dialog)),
           waits_outside(on_task("save_shortcuts_dialog", {req("data", K::Text)}, cmd::save_shortcuts_dialog)),
           waits_outside(on_task("load_shortcuts_dialog", {}, cmd::load_shortcuts_dialog)),
       }) {
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zx::data_import

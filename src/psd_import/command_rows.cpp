/*
 * Builds the table of the import's commands, each with its required arguments and where it runs:
 * import and reload in the background, the deletion on the main thread.
 */
#include "psd_import/command_rows.hpp"

#include "psd_import/psd_commands.hpp"

namespace zx::psd_import {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      waits_outside(on_background("import_psd_file", {}, cmd::import_psd_file)),
      on_background("reload_psd_file", {req("sourcePath", K::Text), req("templateId", K::Text)}, cmd::reload_psd_file),
      on_main("delete_psd_template_background", {req("backgroundPath", K::Text)},
              cmd::delete_psd_template_background),
  };
}

}  // namespace zx::psd_import

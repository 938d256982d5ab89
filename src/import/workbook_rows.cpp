/*
 * Builds the table entries for five spreadsheet commands, each pairing a command name and its
 * argument list with a handler from cmd; every entry goes through on_background, and three are
 * wrapped in waits_outside as well.
 */
#include "import/workbook_rows.hpp"

#include "import/workbook_commands.hpp"

namespace zx::data_import {

std::vector<CommandEntry> workbook_command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      waits_outside(on_background("read_spreadsheet", {req("fileType", K::Text)}, cmd::read_spreadsheet)),
      on_background("reload_spreadsheet", {req("filePath", K::Text)}, cmd::reload_spreadsheet),
      waits_outside(on_background("fetch_google_sheet", {req("url", K::Text)}, cmd::fetch_google_sheet)),
      on_background("read_excel_path", {req("path", K::Text)}, cmd::read_excel_path),
      waits_outside(on_background("load_excel_file", {}, cmd::load_excel_file)),
  };
}

}  // namespace zx::data_import

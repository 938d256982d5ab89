// Page commands of the workbook and Google Sheets import. Each runs on a
// task thread: the file dialog is shown on the main thread and waited for
// here, then the file is read and the sheet model built.
#pragma once

#include "core/command.hpp"

namespace zx {

class App;

namespace cmd {
// `fileType` (text): "csv" offers CSV / TSV files, anything else Excel files.
// The sheet model of the chosen file; null when the dialog is cancelled.
CommandResult read_spreadsheet(App&, const Args&);
// `filePath` (text): the sheet model of that file.
CommandResult reload_spreadsheet(App&, const Args&);
// `url` (text): the sheet model of a shared Google Sheet.
CommandResult fetch_google_sheet(App&, const Args&);
// `path` (text): the file's bytes as an array of numbers.
CommandResult read_excel_path(App&, const Args&);
// {path, data} of a chosen Excel file; null when the dialog is cancelled.
CommandResult load_excel_file(App&, const Args&);
}  // namespace cmd

}  // namespace zx

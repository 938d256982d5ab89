#include "import/workbook_commands.hpp"

#include "common/files.hpp"
#include "import/google_sheets.hpp"
#include "import/sheet_model.hpp"
#include "core/app.hpp"
#include "core/platform.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace zx {

namespace {

const FileFilter kExcelFilter{"Excel", {"xlsx", "xls"}};
const FileFilter kCsvFilter{"CSV / TSV", {"csv", "tsv", "txt"}};

// Shows an open dialog on the main thread and waits here (a task's worker)
// for the chosen path; nullopt when cancelled or when there is no way to ask.
std::optional<std::string> pick_file(App& app, const FileFilter& filter) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return std::nullopt;
  FileDialogRequest req;
  req.filters = {filter};
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  app.main_thread().post([dialogs, req, chosen] {
    dialogs->file(req, [chosen](std::optional<std::string> path) { chosen->set_value(std::move(path)); });
  });
  return answer.get();
}

CommandResult sheets_of(const std::string& path) {
  auto result = build_spreadsheet(path, path);
  if (!result) return CommandResult::Err(result.error());
  return CommandResult::Ok(to_json(*result));
}

json bytes_json(const std::string& bytes) {
  json a = json::array();
  a.get_ref<json::array_t&>().reserve(bytes.size());
  for (const char c : bytes) a.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return a;
}

}  // namespace

namespace cmd {

CommandResult read_spreadsheet(App& app, const Args& args) {
  const auto path = pick_file(app, args.text("fileType") == "csv" ? kCsvFilter : kExcelFilter);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  return sheets_of(*path);
}

CommandResult reload_spreadsheet(App&, const Args& args) { return sheets_of(args.text("filePath")); }

CommandResult fetch_google_sheet(App& app, const Args& args) {
  const auto settings = GoogleSheetsSettings::lookup(app.states());
  auto result = zx::fetch_google_sheet(settings, args.text("url"), app.paths().temp_dir);
  if (!result) return CommandResult::Err(result.error());
  return CommandResult::Ok(to_json(*result));
}

CommandResult read_excel_path(App&, const Args& args) {
  auto bytes = read_file(args.text("path"));
  if (!bytes) return CommandResult::Err(bytes.error());
  return CommandResult::Ok(bytes_json(*bytes));
}

CommandResult load_excel_file(App& app, const Args&) {
  const auto path = pick_file(app, kExcelFilter);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  auto bytes = read_file(*path);
  if (!bytes) return CommandResult::Err("Failed to read file: " + bytes.error());
  json j = json::object();
  j["path"] = *path;
  j["data"] = bytes_json(*bytes);
  return CommandResult::Ok(std::move(j));
}

}  // namespace cmd

}  // namespace zx

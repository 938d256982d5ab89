#include "import/workbook_commands.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "import/google_sheets.hpp"
#include "import/json_text.hpp"
#include "import/sheet_model.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "core/platform.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace zx {

namespace {

const FileFilter kExcelFilter{"Excel", {"xlsx", "xls"}};
const FileFilter kCsvFilter{"CSV / TSV", {"csv", "tsv", "txt"}};

// Shows an open dialog on the main thread and waits here (a task's worker)
// for the chosen path; nullopt when cancelled, when there is no way to ask,
// or when the application quits meanwhile.
std::optional<std::string> pick_file(App& app, const FileFilter& filter) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return std::nullopt;
  FileDialogRequest req;
  req.filters = {filter};
  return file_from_worker(app.main_thread(), *dialogs, req);
}

CommandResult sheets_of(const std::string& path) {
  auto text = spreadsheet_json(path, path);
  if (!text) return CommandResult::Err(text.error());
  return CommandResult::OkText(std::move(*text));
}

// The largest file whose bytes are handed to a page: the answer is a JSON
// array of numbers, about 3.6 times the file, which the page then holds
// again as an array.
constexpr std::uint64_t kMaxBytesFile = std::uint64_t{32} << 20;

std::string too_large_text(std::uint64_t size) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "File too large: %.1f MiB (files of at most %llu MiB are read)",
                static_cast<double>(size) / (1 << 20), static_cast<unsigned long long>(kMaxBytesFile >> 20));
  return buf;
}

// Appends the file's bytes to `out` as a JSON array of numbers, read piece
// by piece: the array text is the only copy. Fails with the system's text,
// or the size text for a file over kMaxBytesFile.
Expected<void> append_bytes_json(std::string& out, const std::string& path) {
  const std::size_t start = out.size();
  out += '[';
  auto read = read_file_pieces(
      path, kMaxBytesFile, too_large_text, [&out](std::uint64_t size) { out.reserve(out.size() + 4 * size + 2); },
      [&out, start](std::string_view piece) {
        for (const char c : piece) {
          if (out.size() > start + 1) out += ',';
          append_json_uint(out, static_cast<unsigned char>(c));
        }
      });
  if (!read.ok()) return read;
  out += ']';
  return {};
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
  auto text = zx::fetch_google_sheet(settings, args.text("url"), app.paths().temp_dir);
  if (!text) return CommandResult::Err(text.error());
  return CommandResult::OkText(std::move(*text));
}

CommandResult read_excel_path(App&, const Args& args) {
  std::string out;
  auto read = append_bytes_json(out, args.text("path"));
  if (!read.ok()) return CommandResult::Err(read.error());
  return CommandResult::OkText(std::move(out));
}

CommandResult load_excel_file(App& app, const Args&) {
  const auto path = pick_file(app, kExcelFilter);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  std::string out = R"({"path":)";
  append_json_string(out, utf8_lossy(*path));
  out += R"(,"data":)";
  auto read = append_bytes_json(out, *path);
  if (!read.ok()) return CommandResult::Err("Failed to read file: " + read.error());
  out += '}';
  return CommandResult::OkText(std::move(out));
}

}  // namespace cmd

}  // namespace zx

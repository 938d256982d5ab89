#include "import/project_files.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"

#include <memory>
#include <optional>
#include <string>

#include <cctype>
#include <filesystem>

namespace zx {

namespace {

struct FileKind {
  const char* filter;
  const char* extension;
};
constexpr FileKind kProject{"Zemlox Project", "zvx"};
constexpr FileKind kShortcuts{"Zemlox Shortcuts", "zvxshortcuts"};

// A typed name without the kind's extension gets it, so that the open
// dialog's filter shows the file later.
std::string with_extension(const std::string& path, const char* extension) {
  const std::string suffix = std::string(".") + extension;
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.size() >= suffix.size()) {
    std::string tail = name.substr(name.size() - suffix.size());
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == suffix) return path;
  }
  return path + suffix;
}

// Shows the dialog on the main thread and waits here (a task's worker) for
// the chosen path; nullopt when cancelled or when there is no way to ask.
std::optional<std::string> ask_for_file(App& app, const FileKind& kind, bool save) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return std::nullopt;
  FileDialogRequest req;
  req.save = save;
  req.filters = {FileFilter{kind.filter, {kind.extension}}};
  return file_from_worker(app.main_thread(), *dialogs, req);
}

CommandResult save_with_dialog(App& app, const Args& args, const FileKind& kind) {
  const std::string data = args.text("data");
  auto path = ask_for_file(app, kind, true);
  if (!path || path->empty()) return CommandResult::Ok(false);
  *path = with_extension(*path, kind.extension);
  // Written beside the target and renamed into place: a failed write never
  // leaves a half-written project where the old one was.
  if (auto written = write_file_atomic(*path, data); !written.ok()) {
    return CommandResult::Err("Save failed: " + written.error());
  }
  return CommandResult::Ok(true);
}

CommandResult load_with_dialog(App& app, const FileKind& kind) {
  const auto path = ask_for_file(app, kind, false);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  auto text = read_file(*path);
  if (!text) return CommandResult::Err("Load failed: " + text.error());
  if (!is_valid_utf8(*text)) return CommandResult::Err("Load failed: stream did not contain valid UTF-8");
  return CommandResult::Ok(*text);
}

}  // namespace

namespace cmd {

CommandResult save_zvx_dialog(App& app, const Args& args) { return save_with_dialog(app, args, kProject); }
CommandResult save_shortcuts_dialog(App& app, const Args& args) { return save_with_dialog(app, args, kShortcuts); }
CommandResult load_zvx_dialog(App& app, const Args&) { return load_with_dialog(app, kProject); }
CommandResult load_shortcuts_dialog(App& app, const Args&) { return load_with_dialog(app, kShortcuts); }

}  // namespace cmd

}  // namespace zx

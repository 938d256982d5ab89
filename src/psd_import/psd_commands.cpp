/*
 * Command bodies that turn page arguments into calls of the template code and its results into
 * answers. Import and reload share parse_psd_file and answer; only reload passes a template id.
 */
#include "psd_import/psd_commands.hpp"

#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "psd_import/psd_template.hpp"

namespace zx::cmd {

namespace {

PsdImportOptions options_for(App& app) {
  PsdImportOptions o;
  o.data_dir = app.paths().data_dir;
  return o;
}

CommandResult answer(const Expected<PsdTemplate>& t) {
  if (!t) return CommandResult::Err(t.error());
  return CommandResult::Ok(to_json(*t));
}

}  // namespace

CommandResult import_psd_file(App& app, const Args&) {
  FileDialogRequest req;
  req.filters = {FileFilter{"Photoshop PSD", {"psd"}}};
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return CommandResult::Ok(nullptr);
  // Needs the main thread as well as the dialogs, because this command runs on a background
  // thread.
  const auto path = file_from_worker(app.main_thread(), *dialogs, req);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  return answer(parse_psd_file(*path, std::nullopt, options_for(app)));
}

CommandResult reload_psd_file(App& app, const Args& args) {
  return answer(parse_psd_file(args.text("sourcePath"), args.text("templateId"), options_for(app)));
}

CommandResult delete_psd_template_background(App& app, const Args& args) {
  // A value here is the error text. The zx:: is needed: unqualified, the name would find this
  // command first.
  if (auto err = zx::delete_psd_template_background(app.paths().data_dir, args.text("backgroundPath")))
    return CommandResult::Err(*err);
  return CommandResult::Ok(nullptr);
}

}  // namespace zx::cmd

/*
 * Runs the file and folder dialogs of four commands and answers the chosen path. Each command only
 * fills in a request; pick() shows it, waits for the result and registers the choice with the
 * media access state before the path goes back to the caller.
 */
#include "shell/media_pickers.hpp"

#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "server/media_access.hpp"
#include "server/states.hpp"

namespace zx::cmd {

namespace {

// Shows the dialog on the main thread and waits here (a task's worker).
CommandResult pick(App& app, FileDialogRequest req) {
  // Without a dialog service the answer is the same null as for a cancelled dialog, not an error.
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return CommandResult::Ok(nullptr);
  const auto path = file_from_worker(app.main_thread(), *dialogs, req);
  if (!path || path->empty()) return CommandResult::Ok(nullptr);
  register_media_dir(app, *app.state<MediaAccessState>(), *path, req.folder);
  return CommandResult::Ok(*path);
}

FileDialogRequest open_one(const char* filter, std::vector<std::string> extensions) {
  FileDialogRequest req;
  req.filters = {FileFilter{filter, std::move(extensions)}};
  return req;
}

}  // namespace

CommandResult select_image_file(App& app, const Args&) {
  return pick(app, open_one("Image", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}));
}

CommandResult select_media_file(App& app, const Args&) {
  return pick(app, open_one("Media Files", {"jpg", "jpeg", "png", "gif", "mp4", "webm", "mov"}));
}

CommandResult select_video_file(App& app, const Args&) {
  return pick(app, open_one("Video", {"mp4", "webm", "mov", "mts", "m2ts"}));
}

CommandResult select_save_path(App& app, const Args&) {
  FileDialogRequest req;
  // The flag is also passed to register_media_dir, so that the folder itself is registered.
  req.folder = true;
  return pick(app, req);
}

}  // namespace zx::cmd

/*
 * Turns page requests into calls of the conversion functions in zx: arguments are read from Args,
 * tools and folders from the App, and the Expected result becomes a CommandResult. The helpers at
 * the top supply what the handlers share: a cache folder, the tool paths with their run tracking,
 * and the callback that admits a finished movie. The run tracking is found only after
 * register_runs has added it to the application's states.
 */
#include "media_tools/commands.hpp"

#include "common/own_files.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "media_tools/media_tools.hpp"
#include "server/media_access.hpp"
#include "server/states.hpp"

#include <filesystem>

namespace zx::cmd {

namespace fs = std::filesystem;

namespace {

// The application cache folder joined with `name`, or the system temporary
// folder joined with `fallback` when there is no cache folder.
fs::path cache_folder(App& app, const char* name, const char* fallback) {
  if (!app.paths().cache_dir.empty()) return app.paths().cache_dir / name;
  fs::path tmp = app.paths().temp_dir;
  if (tmp.empty()) {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, so a folder always comes out,
    // at worst one under /tmp.
    tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
  }
  return tmp / fallback;
}

// A finished movie is admitted to /media by its own path, not its folder.
std::function<void(const fs::path&)> media_registrar(App& app) {
  // Captures the App by reference, so the callback must not outlive it; the handlers use it only
  // within their own call. Without a MediaAccessState nothing is registered and the conversion
  // still succeeds.
  return [&app](const fs::path& movie) {
    if (auto access = app.state<MediaAccessState>()) register_media_dir(app, *access, movie, false);
  };
}

// The programs beside the executable, their conversion runs tracked for quit.
MediaTools tools_of(App& app) {
  MediaTools t = MediaTools::bundled();
  t.runs = app.states().find<MediaToolRuns>();  // none in a core without outputs
  return t;
}

CommandResult answer(const Expected<std::string>& r) {
  if (!r) return CommandResult::Err(r.error());
  return CommandResult::Ok(*r);
}

}  // namespace

CommandResult probe_video_info(App& app, const Args& args) {
  auto info = zx::probe_video_info(tools_of(app), args.text("inputPath"));
  if (!info) return CommandResult::Err(info.error());
  return CommandResult::Ok(to_json(*info));
}

CommandResult convert_alpha_video(App& app, const Args& args) {
  AlphaConversionRequest req;
  req.input = args.text("inputPath");
  req.output_dir = args.opt_text("outputDir");
  // Used only when the page gave no outputDir.
  req.cache_dir = cache_folder(app, "alpha_cache", "zemlox_alpha_cache");
  return answer(zx::convert_alpha_video(tools_of(app), req, media_registrar(app)));
}

CommandResult convert_mts_video(App& app, const Args& args) {
  const std::string input = args.text("inputPath");
  const auto idx = static_cast<std::uint64_t>(args.integer("idx"));
  // Nobody is asked to convert what cannot be read.
  if (auto readable = check_regular_file(input); !readable.ok()) return CommandResult::Err(readable.error());

  std::string file_name = fs::path(input).filename().string();
  // A path ending in a slash has no filename, and the question then shows the whole input.
  if (file_name.empty()) file_name = input;
  DialogRequest question;
  question.title = "Convert MTS to MP4";
  question.message = "\"" + file_name +
                     "\" is an MTS/M2TS file and cannot be played as-is.\nConvert it to MP4?\n(The video stream is "
                     "copied as-is, so this usually takes a few seconds to under a minute.)";
  question.buttons = {"Convert", "Cancel"};
  Dialogs* dialogs = app.dialogs();
  // Only answer 0 goes on, the position of "Convert" in the buttons, so that order must stay. With
  // no dialogs to ask through, the answer counts as a refusal.
  if (!dialogs || message_from_worker(app.main_thread(), *dialogs, question) != 0)
    return CommandResult::Err("USER_DECLINED");

  FileDialogRequest folder_picker;
  folder_picker.folder = true;
  const auto chosen = file_from_worker(app.main_thread(), *dialogs, folder_picker);

  MtsConversionRequest req;
  req.input = input;
  // Closing the folder picker without a choice does not cancel the conversion: chosen_folder stays
  // unset and mts_output_folder picks the place.
  if (chosen && !chosen->empty()) req.chosen_folder = fs::path(*chosen);
  req.cache_folder = cache_folder(app, "mts_cache", "zemlox_mts_cache");
  // Each event carries the page's own idx back, so progress can be matched to the item it belongs
  // to.
  auto progress = [&app, idx](double percent) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["idx"] = idx;
    p["percent"] = percent;
    app.emit("mts-progress", p);
  };
  return answer(zx::convert_mts_video(tools_of(app), req, progress, media_registrar(app)));
}

}  // namespace zx::cmd

namespace zx::media_tools {

void register_runs(App& app) { app.states().add(std::make_shared<MediaToolRuns>()); }

}  // namespace zx::media_tools

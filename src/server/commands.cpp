#include "server/commands.hpp"

#include "core/app.hpp"
#include "server/media_access.hpp"
#include "server/relay.hpp"
#include "server/states.hpp"

#include <filesystem>
#include <vector>

namespace zx::cmd {

CommandResult ws_broadcast(App& app, const Args& args) {
  auto relay = app.state<WsBroadcast>();
  auto cache = app.state<WsStateCache>();
  relay_publish(*cache, *relay->hub, args.text("channel"), args.text("payload"));
  return CommandResult::Ok(nullptr);
}

CommandResult register_media_paths(App& app, const Args& args) {
  auto media = app.state<MediaAccessState>();
  // A page names these paths from what it stored or loaded (a saved state, a
  // project from elsewhere, a workbook): each admits at most itself, an
  // existing picture, movie or sound, never its folder. A failed save of the
  // list is reported (the files would be gone after a restart).
  std::vector<std::filesystem::path> files;
  for (const std::string& p : args.text_list("paths"))
    if (!p.empty() && is_media_file_name(p)) files.emplace_back(p);
  if (auto saved = register_media_files(app, *media, files); !saved.ok()) return CommandResult::Err(saved.error());
  return CommandResult::Ok(nullptr);
}

CommandResult set_zxlink_enabled(App& app, const Args& args) {
  app.state<ZxLinkState>()->enabled->store(args.boolean("enabled"), std::memory_order_relaxed);
  return CommandResult::Ok(nullptr);
}

}  // namespace zx::cmd

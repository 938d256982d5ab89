#include "server/commands.hpp"

#include "core/app.hpp"
#include "server/media_access.hpp"
#include "server/relay.hpp"
#include "server/states.hpp"

#include <optional>

namespace zx::cmd {

CommandResult ws_broadcast(App& app, const Args& args) {
  auto relay = app.state<WsBroadcast>();
  auto cache = app.state<WsStateCache>();
  relay_publish(*cache, *relay->hub, args.text("channel"), args.text("payload"));
  return CommandResult::Ok(nullptr);
}

CommandResult register_media_paths(App& app, const Args& args) {
  auto media = app.state<MediaAccessState>();
  // Every path is registered; a failed save of the list is reported (the
  // folders would be gone after a restart).
  std::optional<std::string> failed;
  for (const std::string& p : args.text_list("paths")) {
    if (p.empty()) continue;
    if (auto saved = register_media_dir(app, *media, p, false); !saved.ok()) failed = saved.error();
  }
  if (failed) return CommandResult::Err(*failed);
  return CommandResult::Ok(nullptr);
}

CommandResult set_zxlink_enabled(App& app, const Args& args) {
  app.state<ZxLinkState>()->enabled->store(args.boolean("enabled"), std::memory_order_relaxed);
  return CommandResult::Ok(nullptr);
}

}  // namespace zx::cmd

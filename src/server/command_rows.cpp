#include "server/command_rows.hpp"

#include "server/commands.hpp"

namespace zx::server {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_main("ws_broadcast", {req("channel", K::Text), req("payload", K::Text)}, cmd::ws_broadcast),
      on_main("register_media_paths", {req("paths", K::TextList)}, cmd::register_media_paths),
      on_main("set_zxlink_enabled", {req("enabled", K::Bool)}, cmd::set_zxlink_enabled),
  };
}

}  // namespace zx::server

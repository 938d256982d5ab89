// Bodies of the local server's page commands.
#pragma once

#include "core/command.hpp"

namespace zx::cmd {

// ws_broadcast {channel, payload}: caches and relays one channel message.
CommandResult ws_broadcast(App&, const Args&);
// register_media_paths {paths}: the parent folder of each non-empty path
// joins the media allow-list.
CommandResult register_media_paths(App&, const Args&);
// set_zxlink_enabled {enabled}: lets other machines use the local server.
CommandResult set_zxlink_enabled(App&, const Args&);

}  // namespace zx::cmd

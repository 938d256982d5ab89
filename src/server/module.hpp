// The local server's door: its commands and the relay, cache, media
// allow-list and ZX-LINK states it shares with the rest of the application
// (core/module.hpp).
#pragma once

#include "core/registry.hpp"
#include "server/handles.hpp"

namespace zx {
class ModuleContext;
}

namespace zx::server {

void install(ModuleContext& ctx);

// What the server is given at start (server/handles.hpp): the registered
// states, with the two values only the server holds (the audio-mix
// generation, 0, and the camera-audio relay) made new.
ServerHandles handles(const StateRegistry& registry);

}  // namespace zx::server

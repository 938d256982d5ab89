// The media module's door: capture, preview, recording and streaming
// commands, their shared states, and the recording, streaming and overlay
// recording outputs (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::media {

void install(ModuleContext& ctx);

}  // namespace zx::media

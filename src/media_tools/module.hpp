// The media tools' door: the video probe and the transparent-video and MTS
// conversions, and the record of their running ffmpeg children that quitting
// ends (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::media_tools {

void install(ModuleContext& ctx);

}  // namespace zx::media_tools

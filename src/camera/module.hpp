// The camera module's door: the camera commands, the camera's shared states
// and its input behind the window code's camera control (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::camera {

void install(ModuleContext& ctx);

}  // namespace zx::camera

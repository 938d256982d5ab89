#include "camera/module.hpp"

#include "camera/camera_input.hpp"
#include "camera/camera_stream.hpp"
#include "camera/command_rows.hpp"
#include "core/module.hpp"
#include "media/states.hpp"

namespace zx::camera {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  // The camera's picture broadcast is declared with the media states: the
  // local server's camera routes read it too.
  ctx.add_state<CameraState>();
  ctx.add_state<CameraStreamState>();
  ctx.on_assemble([](App& app) { install(app); });
}

}  // namespace zx::camera

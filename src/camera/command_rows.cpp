#include "camera/command_rows.hpp"

namespace zx::camera {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_main("camera_list", {}, not_built("camera_list")),
      on_main("camera_start", {req("deviceIndex", K::UInt), opt("deviceName", K::Text), opt("targetFps", K::Float)},
              not_built("camera_start")),
      on_main("camera_stop", {}, not_built("camera_stop")),
      on_main("get_camera_fps", {req("deviceName", K::Text)}, not_built("get_camera_fps")),
  };
}

}  // namespace zx::camera

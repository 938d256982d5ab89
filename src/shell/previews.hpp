// The master preview and the camera as the window code drives them: the
// preview stops for a receiver move and starts again after it; closing the
// sport windows stops the camera. Each goes through the control its module
// installs in its state (media/states.hpp); without one the call is logged
// as missing from this build and skipped.
#pragma once

namespace zx {

class App;

bool master_preview_running(App& app);
void stop_master_preview(App& app);
void restart_master_preview(App& app);
void autostart_master_preview(App& app);
void stop_camera(App& app);

}  // namespace zx

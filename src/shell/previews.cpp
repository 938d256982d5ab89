/*
 * Passes preview and camera requests from the window code to whichever control is installed at the
 * time of the call, using one shared template.
 */
#include "shell/previews.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "media/states.hpp"

namespace zx {

namespace {

template <typename State, typename F>
void with_control(App& app, const char* what, F fn) {
  auto st = app.state<State>();
  decltype(st->control) control;
  {
    // The lock covers only the copy. fn runs after its release, so a slow stop or restart does not
    // hold st->mu, and a control that locks the same mutex does not deadlock.
    std::lock_guard<std::mutex> lock(st->mu);
    control = st->control;
  }
  if (control) {
    fn(*control);
  } else {
    log_line("[Shell]", std::string(what) + ": not available in this build");
  }
}

}  // namespace

// Asks the state rather than the control, so it bypasses with_control and its log line.
bool master_preview_running(App& app) { return app.state<MasterPreviewState>()->is_running(); }

void stop_master_preview(App& app) {
  with_control<MasterPreviewState>(app, "stop_master_preview", [](MasterPreviewControl& c) { c.stop(); });
}

void restart_master_preview(App& app) {
  with_control<MasterPreviewState>(app, "restart_master_preview", [](MasterPreviewControl& c) { c.restart(); });
}

void autostart_master_preview(App& app) {
  with_control<MasterPreviewState>(app, "autostart_master_preview", [](MasterPreviewControl& c) { c.autostart(); });
}

void stop_camera(App& app) {
  with_control<CameraState>(app, "stop_camera", [](CameraControl& c) { c.stop(); });
}

}  // namespace zx

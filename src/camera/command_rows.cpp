/*
 * Turns the camera commands into calls on the application's shared capture object. Each handler
 * fetches that object anew and copes with there being none: listing answers an error, starting and
 * stopping succeed without doing anything, and the rate query answers 0. The table at the end ties
 * command names and argument kinds to the handlers.
 */
#include "camera/command_rows.hpp"

#include "camera/camera_input.hpp"
#include "core/app.hpp"

namespace zx::camera {

namespace {

// The lock covers only the pointer copy, so a slow camera call does not hold up others needing the
// state; the shared pointer keeps the capture alive meanwhile.
std::shared_ptr<CameraCapture> capture_of(App& app) {
  auto st = app.state<CameraState>();
  std::lock_guard<std::mutex> lock(st->mu);
  return st->capture;
}

CommandResult camera_list(App& app, const Args&) {
  auto cap = capture_of(app);
  if (!cap) return CommandResult::Err("Failed to get camera list: no camera support in this build");
  auto devices = cap->list();
  if (!devices) return CommandResult::Err(devices.error());
  json out = json::array();
  for (const auto& d : *devices) out.push_back(json{{"index", d.index}, {"name", d.name}});
  return CommandResult::Ok(std::move(out));
}

CommandResult camera_start(App& app, const Args& args) {
  if (auto cap = capture_of(app)) {
    CameraStartArgs a;
    a.device_index = static_cast<std::uint32_t>(args.integer("deviceIndex"));
    a.device_name = args.opt_text("deviceName");
    a.target_fps = args.opt_number("targetFps");
    cap->start(a);
  }
  return CommandResult::Ok();
}

CommandResult camera_stop(App& app, const Args&) {
  if (auto cap = capture_of(app)) cap->stop();
  return CommandResult::Ok();
}

CommandResult get_camera_fps(App& app, const Args& args) {
  auto cap = capture_of(app);
  return CommandResult::Ok(cap ? cap->detect_fps(args.text("deviceName")) : 0.0);
}

}  // namespace

// The argument names here must match those the handlers read.
std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  // On the task pool: a start stops the previous camera and waits for it.
  return {
      on_task("camera_list", {}, camera_list),
      on_task("camera_start", {req("deviceIndex", K::UInt), opt("deviceName", K::Text), opt("targetFps", K::Float)},
              camera_start),
      on_task("camera_stop", {}, camera_stop),
      on_task("get_camera_fps", {req("deviceName", K::Text)}, get_camera_fps),
  };
}

}  // namespace zx::camera

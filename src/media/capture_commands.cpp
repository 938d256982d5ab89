#include "media/capture_commands.hpp"

#include "core/app.hpp"
#include "media/audio.hpp"
#include "media/video.hpp"

namespace zx {

namespace {

MediaPlatform platform_of(App& app) { return app.state<SharedCaptureState>()->platform(); }

}  // namespace

namespace cmd {

CommandResult list_audio_input_devices(App& app, const Args& args) {
  const auto rate = static_cast<std::uint32_t>(args.integer("targetRate"));
  return CommandResult::Ok(collect_input_devices(platform_of(app).audio.get(), rate));
}

CommandResult list_capture_targets(App& app, const Args&) {
  return CommandResult::Ok(collect_capture_targets(platform_of(app).engine.get()));
}

CommandResult screen_capture_permission(App& app, const Args&) {
  auto engine = platform_of(app).engine;
  return CommandResult::Ok(engine ? engine->has_permission() : false);
}

CommandResult request_screen_capture_permission(App& app, const Args&) {
  auto engine = platform_of(app).engine;
  return CommandResult::Ok(engine ? engine->request_permission() : false);
}

}  // namespace cmd

json take_mainline_health(MainlineHealthState& st) {
  const std::uint64_t rec = st.rec_drops->exchange(0);
  const std::uint64_t rtmp = st.rtmp_drops->exchange(0);
  json p;
  p["rec_drops_1s"] = rec;
  p["rtmp_drops_1s"] = rtmp;
  p["total_drops_1s"] = rec + rtmp;
  p["rec_audio_dropped_ms_1s"] = st.rec_audio_drop_ms->exchange(0);
  p["rtmp_audio_dropped_ms_1s"] = st.rtmp_audio_drop_ms->exchange(0);
  return p;
}

std::shared_ptr<PeriodicTimer> start_mainline_health_task(App& app) {
  App* a = &app;
  auto st = app.state<MainlineHealthState>();
  return PeriodicTimer::start(app.io(), std::chrono::seconds(1), [a, st] {
    a->emit("mainline-health", take_mainline_health(*st));
  });
}

}  // namespace zx

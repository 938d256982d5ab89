/*
 * Answers page commands from the media platform of the SharedCaptureState and builds the
 * once-a-second health report. The commands fetch the platform anew on each call, so they follow a
 * replaced one. For the report, an event sink records when the stage moves, while other code
 * raises the counters; each timer tick then empties those counters, combines them with which
 * outputs are running, and emits the result.
 */
#include "media/capture_commands.hpp"

#include "core/app.hpp"
#include "media/audio.hpp"
#include "media/output_states.hpp"
#include "media/video.hpp"

namespace zx {

namespace {

MediaPlatform platform_of(App& app) { return app.state<SharedCaptureState>()->platform(); }

}  // namespace

namespace cmd {

CommandResult list_audio_input_devices(App& app, const Args& args) {
  const auto rate = static_cast<std::uint32_t>(args.integer("targetRate"));
  // The platform copy is a temporary that lives until the end of this statement, so the raw
  // pointer is valid only during the collect call.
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

json take_mainline_health(MainlineHealthState& st, const AirOutputs& outputs, std::chrono::steady_clock::time_point now) {
  // exchange reads and zeroes in one atomic step, so a drop counted meanwhile lands in the next
  // report instead of being lost.
  const std::uint64_t rec = st.rec_drops->exchange(0);
  const std::uint64_t rtmp = st.rtmp_drops->exchange(0);
  json p;
  p["rec_drops_1s"] = rec;
  p["rtmp_drops_1s"] = rtmp;
  p["total_drops_1s"] = rec + rtmp;
  p["rec_audio_dropped_ms_1s"] = st.rec_audio_drop_ms->exchange(0);
  p["rtmp_audio_dropped_ms_1s"] = st.rtmp_audio_drop_ms->exchange(0);
  // Taken even when the output is idle, so that leftovers do not inflate the first report of its
  // next run.
  const std::uint64_t rec_pictures = st.rec_pictures->exchange(0);
  const std::uint64_t rtmp_pictures = st.rtmp_pictures->exchange(0);
  std::optional<std::uint64_t> fewest;
  // Only running outputs compete for the minimum: with 30 recorded and 18 streamed pictures fewest
  // is 18, but with streaming idle it is 30.
  auto running = [&](const char* key, bool on, std::uint64_t pictures) {
    p[key] = on ? json(pictures) : json(nullptr);
    if (on) fewest = std::min(fewest.value_or(pictures), pictures);
  };
  running("rec_pictures_1s", outputs.recording, rec_pictures);
  running("rtmp_pictures_1s", outputs.streaming, rtmp_pictures);
  const std::int64_t since = st.moving_since.load();
  // The report comes about every second; a little less counts as one.
  const auto window = std::chrono::milliseconds(900);
  // moving_since holds steady_clock ticks, with kStill meaning no movement. A stage moving for 950
  // ms is judged; one moving for 500 ms is not.
  const bool moved_all_along =
      since != MainlineHealthState::kStill && now.time_since_epoch() - std::chrono::steady_clock::duration(since) >= window;
  p["receiver_moving"] = since != MainlineHealthState::kStill;
  p["air_slow"] = moved_all_along && fewest && *fewest < kAirFluidPictures;
  p["air_pictures_1s"] = fewest ? json(*fewest) : json(nullptr);
  return p;
}

std::shared_ptr<PeriodicTimer> start_mainline_health_task(App& app) {
  App* a = &app;
  auto st = app.state<MainlineHealthState>();
  // The filmed receiver tells when its stage starts and stops moving.
  a->add_event_sink([st](const std::string& event, const json& payload) {
    // These checks come before the dereferences and the get<bool>, which would throw on another
    // type; a malformed payload is ignored.
    if (event != kReceiverMotionEvent || !payload.is_object()) return;
    const auto output = payload.find("output");
    const auto moving = payload.find("moving");
    if (output == payload.end() || *output != 1 || moving == payload.end() || !moving->is_boolean()) return;
    st->receiver_moves(moving->get<bool>());
  });
  // The callback keeps a plain App pointer, so the app must outlive the timer, whereas the health
  // state is shared.
  return PeriodicTimer::start(app.io(), std::chrono::seconds(1), [a, st] {
    AirOutputs outputs;
    outputs.recording = !a->state<PipelineState>()->idle();
    outputs.streaming = !a->state<StreamingState>()->idle();
    a->emit("mainline-health", take_mainline_health(*st, outputs));
  });
}

}  // namespace zx

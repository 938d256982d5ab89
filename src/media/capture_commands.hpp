// Page commands of the capture engine and the audio input, and the
// once-a-second drop report.
#pragma once

#include "common/periodic_timer.hpp"
#include "core/command.hpp"
#include "media/capture_engine.hpp"
#include "media/states.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace zx {

class App;

namespace cmd {
CommandResult list_audio_input_devices(App&, const Args&);
CommandResult list_capture_targets(App&, const Args&);
CommandResult screen_capture_permission(App&, const Args&);
CommandResult request_screen_capture_permission(App&, const Args&);
}  // namespace cmd

// Below this many distinct pictures a second reaching an output, a moving
// stage (a 30 fps clip, an animation) is no longer fluid on air.
inline constexpr std::uint64_t kAirFluidPictures = 20;

// The event a receiver page sends when its stage starts or stops moving:
// {output: 1 or 2, moving: boolean}. Only the filmed receiver (output 1)
// counts.
inline constexpr const char* kReceiverMotionEvent = "receiver-motion";

// Which outputs ran through the last second (not ended by themselves).
struct AirOutputs {
  bool recording = false;
  bool streaming = false;
};

// Takes the counters (setting them to 0) and builds the payload of
// "mainline-health": rec_drops_1s, rtmp_drops_1s, total_drops_1s, the sound
// dropped, and the air: rec_pictures_1s and rtmp_pictures_1s (distinct
// pictures encoded, null for an output that is not running),
// receiver_moving, and air_slow (the stage moves and a running output got
// fewer than kAirFluidPictures) with air_pictures_1s (the fewest of the
// running outputs, null when none runs). Only a stage that moved through
// the whole second (since `now` − 1 s) is judged: a clip that started
// within it had fewer pictures to show.
json take_mainline_health(MainlineHealthState& st, const AirOutputs& outputs = {},
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Sends "mainline-health" every second for as long as the returned timer is
// kept (the set-up step starts it once).
std::shared_ptr<PeriodicTimer> start_mainline_health_task(App& app);

}  // namespace zx

// Page commands of the capture engine and the audio input, and the
// once-a-second drop report.
#pragma once

#include "common/periodic_timer.hpp"
#include "core/command.hpp"
#include "media/capture_engine.hpp"
#include "media/states.hpp"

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

// Takes both drop counters (setting them to 0) and builds the payload of
// "mainline-health": rec_drops_1s, rtmp_drops_1s, total_drops_1s.
json take_mainline_health(MainlineHealthState& st);

// Sends "mainline-health" every second for as long as the returned timer is
// kept (the set-up step starts it once).
std::shared_ptr<PeriodicTimer> start_mainline_health_task(App& app);

}  // namespace zx

// Bodies of the shell's page utilities: state files, the chunk recorder,
// events and logs. Other shell bodies are declared beside their work
// (placement.hpp, window_commands.hpp, menu.hpp, quit.hpp, system_commands.hpp).
#pragma once

#include "core/command.hpp"

namespace zx::cmd {

// State files (one per page key in the data folder).
CommandResult save_app_state(App&, const Args&);
CommandResult load_app_state(App&, const Args&);

// Page-driven chunk recorder.
CommandResult start_recording(App&, const Args&);
CommandResult write_video_chunk(App&, const Args&);
CommandResult stop_recording(App&, const Args&);

// Events, logs and state queries.
CommandResult emit_event(App&, const Args&);
CommandResult frontend_log(App&, const Args&);
CommandResult get_current_sport(App&, const Args&);
// Whether any registered output is live (core/outputs.hpp).
CommandResult is_any_output_active(App&, const Args&);

}  // namespace zx::cmd

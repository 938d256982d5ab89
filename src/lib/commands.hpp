// Bodies of the commands the shell itself answers. Bodies of other modules
// are declared in their own headers (server/, media/, ...).
#pragma once

#include "lib/command.hpp"

namespace zx::cmd {

// Answer of a command whose work this build does not contain yet.
CommandResult not_available(const std::string& name);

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
CommandResult set_mic_enabled(App&, const Args&);
CommandResult flush_audio_mix_buffer(App&, const Args&);
CommandResult get_recording_active(App&, const Args&);
CommandResult overlay_recording_active(App&, const Args&);
CommandResult get_pipeline_active(App&, const Args&);
CommandResult is_any_output_active(App&, const Args&);
CommandResult ndi_send_active(App&, const Args&);
CommandResult ndi_receive_active(App&, const Args&);
CommandResult fill_key_output_status(App&, const Args&);
CommandResult list_decklink_display_modes(App&, const Args&);
CommandResult get_auth_state(App&, const Args&);

}  // namespace zx::cmd

namespace zx {
// True while streaming, the recording pipeline or a joined recording, the
// overlay recorder, NDI send or a DeckLink output runs.
bool any_output_active(App& app);
}  // namespace zx

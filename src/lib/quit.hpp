// Quit confirmation and shut-down: every way of quitting asks first, names
// what is live, then stops it, tells the relay clients and exits with 0.
#pragma once

#include "lib/command.hpp"

#include <string>

namespace zx {

class App;

// What quitting would cut off.
struct LiveActivities {
  bool recording = false;          // the recording pipeline
  bool streaming = false;          // the streaming pipeline
  bool ndi = false;                // NDI send or receive
  bool overlay_recording = false;  // the transparent overlay recorder
  bool decklink = false;           // any DeckLink fill-and-key output
};

// Each state read under its own lock, one at a time.
LiveActivities read_live_activities(App& app);
// "Recording & Streaming", "Recording", ...; empty when nothing is live.
std::string live_activity_name(const LiveActivities& a);
// The dialog text for those activities.
std::string quit_message(const LiveActivities& a);

inline constexpr const char* kQuitTitle = "Confirm Quit";
inline constexpr const char* kQuitConfirm = "Quit";
inline constexpr const char* kQuitCancel = "Cancel";
inline constexpr const char* kShutdownRelayMessage = R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})";

// Main thread: asks, and on "Quit" starts the shut-down and returns at once.
void confirm_quit(App& app);
// Stops what is live when it runs (the states are read again here, since
// commands may run while the dialog is open), sends the shut-down relay
// message, waits 200 ms (600 ms after NDI) and exits with 0.
void shutdown_outputs(App& app);
// Brings the controller, else the launcher, to the front.
void focus_operator_window(App& app);

namespace cmd {
CommandResult quit_app(App&, const Args&);
}  // namespace cmd

}  // namespace zx

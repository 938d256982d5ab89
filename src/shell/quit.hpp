// Quit confirmation and shut-down: every way of quitting asks first, names
// what is live (the outputs' own names, core/outputs.hpp), then stops it,
// tells the relay clients and exits with 0.
#pragma once

#include "core/command.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace zx {

class App;

// "Recording & Streaming", "Recording, Streaming & DeckLink Output", ...:
// the names joined with ", " and a final " & "; empty for none.
std::string live_activity_name(const std::vector<std::string>& names);
// The dialog text for the outputs that quitting would cut off.
std::string quit_message(const std::vector<std::string>& names);

inline constexpr const char* kQuitTitle = "Confirm Quit";
inline constexpr const char* kQuitConfirm = "Quit";
inline constexpr const char* kQuitCancel = "Cancel";
// Shown, without buttons, while the outputs finish their files after "Quit":
// what is being finished (`finishing`), and what ends with no file because
// it had recorded nothing yet (`unwritten`).
inline constexpr const char* kQuitWaitTitle = "Quitting Zemlox";
std::string quit_wait_message(const std::vector<std::string>& finishing,
                              const std::vector<std::string>& unwritten = {});
inline constexpr const char* kShutdownRelayMessage = R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})";
// The wait after the relay message before the process exits (the outputs'
// own lingering comes on top).
inline constexpr std::chrono::milliseconds kShutdownGrace{200};

// Main thread: asks (or, while the question is open, brings it forward) and
// returns; on "Quit" the shut-down starts at once.
void confirm_quit(App& app);
// Stops what is live when it runs (each output is asked again right before
// its turn, since commands may run while the dialog is open), sends the
// shut-down relay message, waits 200 ms (and the longest linger of the
// outputs stopped: 400 ms after NDI) and exits with 0.
void shutdown_outputs(App& app);
// Brings the controller, else the launcher, to the front.
void focus_operator_window(App& app);

namespace cmd {
CommandResult quit_app(App&, const Args&);
}  // namespace cmd

}  // namespace zx

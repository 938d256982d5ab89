// What the window, launch, menu, quit and display-watcher code reaches
// through the application handle: the platform's windows, display list,
// menu and modal warning, and the stop and restart operations of outputs
// that live in other modules. Filled once at start-up (on the main thread,
// before the first command); tests fill it with fakes.
#pragma once

#include "lib/windows.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zx {

class App;

// A modal warning with a confirming and a cancelling button.
struct WarningPrompt {
  std::string title;
  std::string message;
  std::string confirm;  // "Quit"
  std::string cancel;   // "Cancel"
};

// Operations of other modules that the shell calls. Each stop returns once
// its output has stopped; a missing operation is skipped with a log line.
struct OutputHooks {
  std::function<void(App&)> stop_pipeline;             // recording pipeline (with its joined partner)
  std::function<void(App&)> stop_streaming;            // streaming pipeline
  std::function<void(App&)> stop_ndi_send;
  std::function<void(App&)> stop_ndi_receive;
  std::function<void(App&)> finish_overlay_recording;  // finishes the file so it stays playable
  std::function<void(App&)> stop_decklink_outputs;     // every fill-and-key output
  std::function<void(App&)> stop_master_preview;
  std::function<void(App&)> restart_master_preview;    // starts a task; returns at once
  std::function<void(App&)> autostart_master_preview;  // starts a task; returns at once
  std::function<void(App&)> stop_camera;
};

struct ShellServices {
  std::shared_ptr<WindowOps> windows;       // null while the application runs without windows
  std::shared_ptr<DisplaySource> displays;  // null: no display can be listed
  std::atomic<bool> menu_built{false};      // the application menu bar exists
  // Shows a modal warning and answers true for the confirming button. Unset
  // (no windows): there is nobody to ask and the answer is true.
  std::function<bool(const WarningPrompt&)> confirm;
  OutputHooks hooks;
};

// The application's services (created empty on first use).
ShellServices& shell_services(App& app);

// Calls a hook when it is installed, else logs that this build lacks it.
void call_hook(App& app, const std::function<void(App&)>& hook, const char* what);

// The display list, or the error text (also when no source is installed).
Listed<std::vector<DisplayRecord>> list_displays(App& app);

}  // namespace zx

// What the window, launch, menu, quit and display-watcher code keeps beside
// the platform's windows and dialogs: whether the menu bar was built, the
// running display watcher, and the stop and restart operations of outputs
// that live in other modules. Filled at start-up (on the main thread, before
// the first command); tests fill it with fakes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace zx {

class App;
class PeriodicTimer;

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
  std::atomic<bool> menu_built{false};  // the application menu bar exists
  OutputHooks hooks;
  std::mutex mu;
  std::shared_ptr<PeriodicTimer> display_watcher;  // under mu
};

// The application's services (created empty on first use).
ShellServices& shell_services(App& app);

// Calls a hook when it is installed, else logs that this build lacks it.
void call_hook(App& app, const std::function<void(App&)>& hook, const char* what);

}  // namespace zx

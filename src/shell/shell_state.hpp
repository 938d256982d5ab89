// What the window, launch, menu and display-watcher code keeps beside the
// platform's windows and dialogs: whether the menu bar was built, the
// running display watcher and the receiver staging it gives the outputs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace zx {

class App;
class PeriodicTimer;
class ReceiverStaging;

struct ShellState {
  std::atomic<bool> menu_built{false};  // the application menu bar exists
  // The quit question is open (main thread only): a second request brings
  // it forward instead of asking again.
  bool quit_question_open = false;
  std::mutex mu;
  std::shared_ptr<PeriodicTimer> display_watcher;  // under mu
  std::shared_ptr<ReceiverStaging> staging;        // under mu
};

// The application's shell state (registered on first use: it is not one of
// the shared states the pages' commands read).
ShellState& shell_state(App& app);

}  // namespace zx

#pragma once

#include "lib/app_config.hpp"
#include "lib/main_thread.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {

class App;
class Dispatcher;
class Dialogs;
struct SetupHooks;

struct RunOptions {
  std::optional<std::string> control_socket;  // --control-socket PATH or ZEMLOX_CONTROL_SOCKET
  bool headless = false;                      // --headless: the core without windows
  std::uint16_t http_port = 8080;             // --port N or ZEMLOX_HTTP_PORT (0: any free port)
  std::vector<std::string> rest;              // other arguments (deep-link URLs)
};

RunOptions parse_run_options(int argc, char** argv);

// The desktop shell (native/): windows, dialogs, opener, the main loop and
// the single-instance handling.
class Shell {
 public:
  virtual ~Shell() = default;
  // Claims the single instance. When another instance runs, hands it this
  // launch's arguments and returns the exit code to end with.
  virtual std::optional<int> become_primary(int argc, char** argv) = 0;
  virtual std::shared_ptr<MainThread> main_thread() = 0;
  // Builds the windows of the context and gives the app its platform
  // services (windows, dialogs, opener, system queries).
  virtual void build(App& app, Dispatcher& dispatcher, const AppContext& ctx) = 0;
  // Runs the main loop until the application exits; `on_second_instance`
  // gets the arguments of every later launch (main thread).
  virtual int run_loop(std::function<void(const std::vector<std::string>&)> on_second_instance) = 0;
  // Closes the windows; called after the loop, while the app still exists.
  virtual void shutdown() = 0;
  // Work of the shell that the set-up step calls (menus title fix etc.).
  virtual void add_setup_hooks(SetupHooks& hooks) = 0;
};

// Brings the application up and runs it until it exits; returns the exit
// code. Without a shell (or with --headless) the core runs without windows.
int run(int argc, char** argv, Shell* shell = nullptr);

// The hooks other modules fill for the set-up step (one place to wire them).
SetupHooks default_setup_hooks();

}  // namespace zx

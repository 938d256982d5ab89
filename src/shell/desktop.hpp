// The desktop the shell runs on (native/ implements it over GTK): the
// single instance, the main loop, the windows of the configuration and the
// platform services they bring (windows, dialogs, opener, system queries).
#pragma once

#include "core/main_thread.hpp"
#include "shell/app_config.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {

class App;
class PageBridge;
struct SetupHooks;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Claims the single instance. When another instance runs, hands it this
  // launch's arguments and returns the exit code to end with.
  virtual std::optional<int> become_primary(int argc, char** argv) = 0;
  virtual std::shared_ptr<MainThread> main_thread() = 0;
  // Builds the windows of the context, whose pages reach the application
  // through `bridge`, and gives the app its platform services (windows,
  // dialogs, opener, system queries).
  virtual void build(App& app, PageBridge& bridge, const AppContext& ctx) = 0;
  // Runs the main loop until the application exits; `on_second_instance`
  // gets the arguments of every later launch (main thread).
  virtual int run_loop(std::function<void(const std::vector<std::string>&)> on_second_instance) = 0;
  // Closes the windows; called after the loop, while the app still exists.
  virtual void shutdown() = 0;
  // Work of the desktop that the set-up step calls (menus, title fix).
  virtual void add_setup_hooks(SetupHooks& hooks) = 0;
};

}  // namespace zx

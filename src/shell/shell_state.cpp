/*
 * Finds the application's ShellState or registers a new one, under a mutex so that two first
 * callers share one.
 */
#include "shell/shell_state.hpp"

#include "common/periodic_timer.hpp"
#include "core/app.hpp"

#include <mutex>

namespace zx {

ShellState& shell_state(App& app) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto s = app.states().find<ShellState>();
  if (!s) {
    s = std::make_shared<ShellState>();
    app.states().add(s);
  }
  return *s;
}

}  // namespace zx

// Where the set-up step meets the other modules: each module's start-up
// work is wired here.
#include "lib/display_watcher.hpp"
#include "lib/quit.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/shell_services.hpp"

#include <mutex>

namespace zx {

SetupHooks default_setup_hooks() {
  SetupHooks h;
  h.start_display_watcher = [](App& app) {
    auto& s = shell_services(app);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.display_watcher) s.display_watcher = start_display_watcher(app);
  };
  h.confirm_quit = [](App& app) { confirm_quit(app); };
  return h;
}

}  // namespace zx

// Where the set-up step meets the other modules: each module's start-up
// work is wired here.
#include "core/app.hpp"
#include "shell/display_watcher.hpp"
#include "shell/quit.hpp"
#include "app/run.hpp"
#include "shell/setup.hpp"
#include "shell/shell_state.hpp"
#include "server/media_access.hpp"
#include "server/states.hpp"

#include <mutex>

namespace zx {

SetupHooks default_setup_hooks() {
  SetupHooks h;
  h.load_media_allowlist = [](App& app) { load_media_allowlist(app, *app.state<MediaAccessState>()); };
  // start_local_server is wired by run(), which knows the port.
  h.start_display_watcher = [](App& app) {
    auto& s = shell_state(app);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.display_watcher) s.display_watcher = start_display_watcher(app);
  };
  h.confirm_quit = [](App& app) { confirm_quit(app); };
  return h;
}

}  // namespace zx

// Where the set-up step meets the other modules: each module's start-up
// work is wired here.
#include "auth/sign_in.hpp"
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
  h.restore_cached_sign_in = [](App& app, const std::filesystem::path& data) {
    (void)auth::restore_sign_in_at_startup(app, data);
  };
  h.on_open_url = [](App& app, const std::vector<std::string>& urls) { auth::on_open_urls(app, urls); };
  h.handle_auth_deep_link_token = [](App& app, const std::string& token) {
    auth::handle_auth_deep_link_token(app, token);
  };
  return h;
}

}  // namespace zx

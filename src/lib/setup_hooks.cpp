// Where the set-up step meets the other modules: each module's start-up
// work is wired here.
#include "lib/app.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "server/media_access.hpp"
#include "server/states.hpp"

namespace zx {

SetupHooks default_setup_hooks() {
  SetupHooks h;
  h.load_media_allowlist = [](App& app) { load_media_allowlist(app, *app.state<MediaAccessState>()); };
  // start_local_server is wired by run(), which knows the port.
  return h;
}

}  // namespace zx

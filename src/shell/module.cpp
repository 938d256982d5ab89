#include "shell/module.hpp"

#include "core/app.hpp"
#include "core/module.hpp"
#include "decklink/states.hpp"
#include "shell/capture_staging.hpp"
#include "shell/command_rows.hpp"
#include "shell/receiver_backdrop.hpp"
#include "shell/states.hpp"
#include "shell/window_commands.hpp"

namespace zx::shell {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<CurrentSportState>();
  ctx.add_state<RecordingState>();
  ctx.on_assemble([](App& app) {
    // A DeckLink output on output 2 opens the output-2 receiver window (and
    // closes it again when its start fails).
    auto decklink = app.state<DeckLinkFillKeyState>();
    decklink->activate_receiver2 = [&app] { activate_receiver2(app); };
    decklink->deactivate_receiver2 = [&app] { deactivate_receiver2(app); };
  });
  ctx.on_assemble(install_receiver_staging);
  ctx.on_assemble(install_receiver_backdrop);
}

}  // namespace zx::shell

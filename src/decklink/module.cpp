/*
 * Hands the context the command rows, the shared fill-and-key state and, as "decklink", the
 * function that registers the live output.
 */
#include "decklink/module.hpp"

#include "core/module.hpp"
#include "decklink/command_rows.hpp"
#include "decklink/live_outputs.hpp"
#include "decklink/states.hpp"

namespace zx::decklink {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<DeckLinkFillKeyState>();
  ctx.add_outputs("decklink", register_outputs);
}

}  // namespace zx::decklink

#include "decklink/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "decklink/states.hpp"

namespace zx::decklink {

void register_outputs(App& app) {
  auto dl = app.state<DeckLinkFillKeyState>();
  LiveOutput out;
  out.name = "DeckLink Output";
  out.live = [dl] {
    std::lock_guard<std::mutex> lock(dl->mu);
    return !dl->outputs.empty();
  };
  out.stop = [] { log_line("[DeckLink]", "stop_decklink_outputs: not available in this build"); };
  app.outputs().add(std::move(out));
}

}  // namespace zx::decklink

#include "decklink/live_outputs.hpp"

#include "core/app.hpp"
#include "decklink/fill_key.hpp"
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
  // Quitting stops every device's output: the card is left idle, not
  // frozen on the last picture.
  out.stop = [&app] { stop_fill_key_output(app, std::nullopt); };
  app.outputs().add(std::move(out));
}

}  // namespace zx::decklink

// DeckLink fill-and-key in the application's list of live outputs
// (core/outputs.hpp).
#pragma once

namespace zx {
class App;
}

namespace zx::decklink {

// "DeckLink Output": on air while any device outputs; quitting stops them all.
void register_outputs(App& app);

}  // namespace zx::decklink

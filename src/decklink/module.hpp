// The DeckLink module's door: its commands, its shared state and its output (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::decklink {

void install(ModuleContext& ctx);

}  // namespace zx::decklink

// The commands of DeckLink fill-and-key outputs: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::decklink {

std::vector<CommandEntry> command_rows();

}  // namespace zx::decklink

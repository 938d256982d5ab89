// The application's command table: every module's rows, concatenated.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx {

// Every command the pages can invoke: name, where it runs, its arguments and its body.
std::vector<CommandEntry> command_table();

}  // namespace zx

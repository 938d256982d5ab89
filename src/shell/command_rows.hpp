// The commands of the windows, displays, menus, quit, page utilities, state files, the chunk recorder and system queries: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::shell {

std::vector<CommandEntry> command_rows();

}  // namespace zx::shell

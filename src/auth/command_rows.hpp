// The commands of account sign-in: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::auth {

std::vector<CommandEntry> command_rows();

}  // namespace zx::auth

// The commands of the local server and its relay: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::server {

std::vector<CommandEntry> command_rows();

}  // namespace zx::server

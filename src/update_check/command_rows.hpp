// The commands of the connection and update checks: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::update_check {

std::vector<CommandEntry> command_rows();

}  // namespace zx::update_check

// The commands of NDI send and receive: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::ndi {

std::vector<CommandEntry> command_rows();

}  // namespace zx::ndi

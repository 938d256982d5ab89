// The commands of the camera input: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::camera {

std::vector<CommandEntry> command_rows();

}  // namespace zx::camera

// The commands of the media tools (video probe, transparent-video and MTS
// conversion): one row each.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::media_tools {

std::vector<CommandEntry> command_rows();

}  // namespace zx::media_tools

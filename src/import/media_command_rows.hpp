// The commands of the media tools (video probe, transparent-video and MTS
// conversion): one row each. Kept apart from the import's other rows; the
// application's command table concatenates both.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::data_import {

std::vector<CommandEntry> media_tool_rows();

}  // namespace zx::data_import

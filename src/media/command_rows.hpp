// The commands of capture, audio, previews, recording, streaming and video files: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::media {

std::vector<CommandEntry> command_rows();

}  // namespace zx::media

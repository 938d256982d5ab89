// The commands of data import and project files: one row each (name, where it runs, arguments,
// body). The application's command table concatenates every module's rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::data_import {

std::vector<CommandEntry> command_rows();

}  // namespace zx::data_import

// The rows of the workbook and Google Sheets import commands; the import
// subsystem's command table takes them in with its other rows.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace zx::data_import {

std::vector<CommandEntry> workbook_command_rows();

}  // namespace zx::data_import

/*
 * Installs the modules and hands over the command rows they gathered.
 */
#include "app/command_table.hpp"

#include "app/modules.hpp"

namespace zx {

std::vector<CommandEntry> command_table() { return install_modules().take_rows(); }

}  // namespace zx

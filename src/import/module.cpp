#include "import/module.hpp"

#include "core/module.hpp"
#include "import/command_rows.hpp"
#include "import/media_command_rows.hpp"
#include "import/media_commands.hpp"

namespace zx::data_import {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_rows(media_tool_rows());
  ctx.on_assemble(register_media_tool_runs);
}

}  // namespace zx::data_import

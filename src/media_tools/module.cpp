/*
 * Gives the module context the media tools' command rows and an assembly hook named register_runs.
 */
#include "media_tools/module.hpp"

#include "core/module.hpp"
#include "media_tools/command_rows.hpp"
#include "media_tools/commands.hpp"

namespace zx::media_tools {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.on_assemble(register_runs);
}

}  // namespace zx::media_tools

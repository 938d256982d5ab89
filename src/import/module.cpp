/*
 * Hands the module's command rows to the application's module context.
 */
#include "import/module.hpp"

#include "core/module.hpp"
#include "import/command_rows.hpp"

namespace zx::data_import {

void install(ModuleContext& ctx) { ctx.add_rows(command_rows()); }

}  // namespace zx::data_import

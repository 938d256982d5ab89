/*
 * Hands the rows built by command_rows to the module context.
 */
#include "psd_import/module.hpp"

#include "core/module.hpp"
#include "psd_import/command_rows.hpp"

namespace zx::psd_import {

void install(ModuleContext& ctx) { ctx.add_rows(command_rows()); }

}  // namespace zx::psd_import

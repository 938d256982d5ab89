/*
 * Hands the rows from command_rows() to the given module context.
 */
#include "update_check/module.hpp"

#include "core/module.hpp"
#include "update_check/command_rows.hpp"

namespace zx::update_check {

void install(ModuleContext& ctx) { ctx.add_rows(command_rows()); }

}  // namespace zx::update_check

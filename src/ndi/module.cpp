/*
 * Registers the NDI commands, the NdiState that they and the output share, and the output.
 */
#include "ndi/module.hpp"

#include "core/module.hpp"
#include "ndi/command_rows.hpp"
#include "ndi/live_outputs.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<NdiState>();
  ctx.add_outputs("ndi", register_outputs);
}

}  // namespace zx::ndi

// The shell's door: the window, menu, quit and system commands, the current
// sport and the chunk recorder's file, and the wiring of the receiver windows
// into the captures and outputs (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::shell {

void install(ModuleContext& ctx);

}  // namespace zx::shell

// The NDI module's door: its commands, its shared state and its output (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::ndi {

void install(ModuleContext& ctx);

}  // namespace zx::ndi

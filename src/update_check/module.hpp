// The update check's door: its commands (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::update_check {

void install(ModuleContext& ctx);

}  // namespace zx::update_check

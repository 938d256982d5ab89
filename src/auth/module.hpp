// The sign-in module's door: its commands and the account state (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::auth {

void install(ModuleContext& ctx);

}  // namespace zx::auth

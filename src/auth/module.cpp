/*
 * Registers the sign-in rows and a factory for AuthState that reads the settings from the
 * environment before handing the state over.
 */
#include "auth/module.hpp"

#include "auth/command_rows.hpp"
#include "auth/states.hpp"
#include "core/module.hpp"

namespace zx::auth {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<AuthState>([] {
    auto state = std::make_shared<AuthState>();
    state->settings = AuthSettings::from_environment();
    return state;
  });
}

}  // namespace zx::auth

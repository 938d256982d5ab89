#include "auth/command_rows.hpp"

#include "auth/states.hpp"
#include "core/app.hpp"

namespace zx::auth {

namespace {

CommandResult get_auth_state(App& app, const Args&) {
  auto st = app.state<AuthState>();
  std::lock_guard<std::mutex> lock(st->mu);
  if (!st->user) return CommandResult::Ok(nullptr);
  return CommandResult::Ok(st->user->to_json());
}

}  // namespace

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_task("auth_callback", {req("idToken", K::Text)}, not_built("auth_callback")),
      on_main("get_auth_state", {}, get_auth_state),
      on_main("logout", {}, not_built("logout")),
  };
}

}  // namespace zx::auth

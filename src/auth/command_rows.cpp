/*
 * Lists the sign-in commands; auth_callback and check_internet wait on network requests, so they
 * go through on_task, while the other three go through on_main.
 */
#include "auth/command_rows.hpp"

#include "auth/sign_in.hpp"

namespace zx::auth {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_task("auth_callback", {req("idToken", K::Text)}, cmd::auth_callback),
      on_main("get_auth_state", {}, cmd::get_auth_state),
      on_main("logout", {}, cmd::logout),
      on_task("check_internet", {}, cmd::check_internet),
      on_main("start_sign_in", {}, cmd::start_sign_in),
  };
}

}  // namespace zx::auth

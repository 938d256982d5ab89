/*
 * Builds the module's single command row, check_for_update, to run on the background pool.
 */
#include "update_check/command_rows.hpp"

#include "update_check/update_check.hpp"

namespace zx::update_check {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  return {
      waits_outside(on_background("check_for_update", {}, cmd::check_for_update)),
  };
}

}  // namespace zx::update_check

#include "update_check/command_rows.hpp"

namespace zx::update_check {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_task("check_internet", {}, not_built("check_internet")),
      on_task("check_for_update", {}, not_built("check_for_update")),
  };
}

}  // namespace zx::update_check

#include "ndi/command_rows.hpp"

#include "core/app.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

namespace {

CommandResult ndi_send_active(App& app, const Args&) { return CommandResult::Ok(app.state<NdiState>()->send_active()); }

CommandResult ndi_receive_active(App& app, const Args&) {
  return CommandResult::Ok(app.state<NdiState>()->receive_active());
}

}  // namespace

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_task("ndi_start_send", {}, not_built("ndi_start_send")),
      on_main("ndi_stop_send", {}, not_built("ndi_stop_send")),
      on_main("ndi_send_active", {}, ndi_send_active),
      on_task("ndi_start_receive", {req("sourceName", K::Text)}, not_built("ndi_start_receive")),
      on_main("ndi_stop_receive", {}, not_built("ndi_stop_receive")),
      on_main("ndi_receive_active", {}, ndi_receive_active),
      on_main("ndi_list_sources", {}, not_built("ndi_list_sources")),
  };
}

}  // namespace zx::ndi

/*
 * Adapts the NDI send and receive functions to the command table's common shape of App and Args
 * in, CommandResult out. Both activity queries read the shared NdiState; starts, stops and the
 * scan go through send.hpp and receive.hpp.
 */
#include "ndi/command_rows.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "ndi/receive.hpp"
#include "ndi/send.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

namespace {

CommandResult ndi_start_send(App& app, const Args&) { return start_send(app); }

CommandResult ndi_stop_send(App& app, const Args&) {
  CommandResult r = stop_send_internal(app);
  log_line("[NDI]", "Send stopped");
  return r;
}

CommandResult ndi_send_active(App& app, const Args&) { return CommandResult::Ok(is_send_active(*app.state<NdiState>())); }

CommandResult ndi_start_receive(App& app, const Args& args) { return start_receive(app, args.text("sourceName")); }

CommandResult ndi_stop_receive(App& app, const Args&) {
  stop_receive_internal(app);
  log_line("[NDI]", "Receive stopped");
  return CommandResult::Ok();
}

CommandResult ndi_receive_active(App& app, const Args&) {
  return CommandResult::Ok(is_receive_active(*app.state<NdiState>()));
}

CommandResult ndi_list_sources(App& app, const Args&) {
  // Made an array up front so that finding no sources answers an empty list, not null.
  json out = json::array();
  // The temporary shared_ptr holds the runtime through the scan, and the names come back as owned
  // strings, so the loop itself needs no runtime.
  for (auto& n : list_sources(app.state<NdiState>()->runtime_or_process().get())) out.push_back(n);
  return CommandResult::Ok(out);
}

}  // namespace

// The key "sourceName" must stay the same here and in ndi_start_receive, which reads it back.
std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  // Starts and stops wait for threads (a sender's last picture, a search
  // round), and the scan for 2 s: they run on the task pool.
  return {
      on_task("ndi_start_send", {}, ndi_start_send),
      on_task("ndi_stop_send", {}, ndi_stop_send),
      on_main("ndi_send_active", {}, ndi_send_active),
      on_task("ndi_start_receive", {req("sourceName", K::Text)}, ndi_start_receive),
      on_task("ndi_stop_receive", {}, ndi_stop_receive),
      on_main("ndi_receive_active", {}, ndi_receive_active),
      on_task("ndi_list_sources", {}, ndi_list_sources),
  };
}

}  // namespace zx::ndi

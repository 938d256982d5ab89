// Commands whose whole body is a read or write of a shared state.
#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/commands.hpp"
#include "shell/states.hpp"

namespace zx::cmd {

CommandResult emit_event(App& app, const Args& args) {
  // The payload goes out as the text itself; the pages parse it.
  if (auto sent = app.emit_checked(args.text("event"), json(args.text("payload"))); !sent.ok()) {
    return CommandResult::Err(sent.error());
  }
  return CommandResult::Ok();
}

CommandResult frontend_log(App&, const Args& args) {
  // Page text: one line whatever it holds.
  log_line("[" + escape_log_text(args.text("tag")) + "]", escape_log_text(args.text("message")));
  return CommandResult::Ok();
}

CommandResult get_current_sport(App& app, const Args&) {
  return CommandResult::Ok(app.state<CurrentSportState>()->get());
}

CommandResult is_any_output_active(App& app, const Args&) { return CommandResult::Ok(app.outputs().any_live()); }

}  // namespace zx::cmd

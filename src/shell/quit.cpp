#include "shell/quit.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "core/platform.hpp"
#include "core/window_host.hpp"
#include "server/states.hpp"
#include "shell/shell_state.hpp"
#include "shell/windows.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <vector>

namespace zx {

std::string live_activity_name(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " & " : ", ";
    out += names[i];
  }
  return out;
}

std::string quit_message(const std::vector<std::string>& names) {
  const std::string name = live_activity_name(names);
  if (name.empty()) return "Are you sure you want to quit Zemlox?";
  return name + " is active. Quitting now may cause data loss.\nAre you sure you want to quit?";
}

void focus_operator_window(App& app) {
  WindowHost* w = app.windows();
  if (!w) return;
  for (const char* label : {win::kController, win::kMain}) {
    if (window_visible(*w, label)) {
      w->focus(label);
      return;
    }
  }
}

void confirm_quit(App& app) {
  Dialogs* dialogs = app.dialogs();
  ShellState& shell = shell_state(app);
  if (shell.quit_question_open) {
    // One question at a time: the open one is the one that answers.
    if (dialogs) dialogs->bring_forward(kQuitTitle);
    log_line("[Quit]", "asked again while the question is open: it is brought forward");
    return;
  }
  const std::string message = quit_message(app.outputs().held_names());
  focus_operator_window(app);
  if (!dialogs) {
    log_line("[Quit]", "no dialog to ask with: the application stays");
    return;
  }
  // Asked without a loop of its own: whatever else waits on the main thread
  // meanwhile, the answer acts the moment it is given. Commands keep running
  // while the dialog is open: shutdown_outputs reads the states again.
  shell.quit_question_open = true;
  dialogs->message(DialogRequest{kQuitTitle, message, "warning", {kQuitConfirm, kQuitCancel}}, [&app](int answer) {
    shell_state(app).quit_question_open = false;
    if (answer != 0) return;
    boost::asio::post(app.blocking_pool(), [&app] { shutdown_outputs(app); });
  });
}

std::string quit_wait_message(const std::vector<std::string>& finishing, const std::vector<std::string>& unwritten) {
  std::string text;
  if (!finishing.empty()) text = "Finishing " + live_activity_name(finishing) + ". Zemlox quits when the files are complete.";
  if (!unwritten.empty()) {
    if (!text.empty()) text += " ";
    text += live_activity_name(unwritten) + ": nothing was recorded yet, no file is written.";
    if (finishing.empty()) text += " Zemlox quits.";
  }
  return text;
}

void shutdown_outputs(App& app) {
  // A recording's file is finished before the process ends, which can take
  // seconds on a busy machine: the operator sees why the windows stay, and
  // which outputs end without a file.
  if (const auto plan = app.outputs().plan_quit(); !plan.finishing.empty() || !plan.unwritten.empty()) {
    app.main_thread().post([&app, text = quit_wait_message(plan.finishing, plan.unwritten)] {
      if (Dialogs* d = app.dialogs()) d->message(DialogRequest{kQuitWaitTitle, text, "info", {}}, [](int) {});
    });
  }
  const std::chrono::milliseconds linger = app.outputs().stop_held();
  // Browser receivers hide their graphics on it; not kept in the relay cache.
  app.state<WsBroadcast>()->hub->send(make_relay_text(kShutdownRelayMessage));
  app.clock().sleep_for(kShutdownGrace);
  if (linger.count() > 0) app.clock().sleep_for(linger);
  app.exit(0);
}

namespace cmd {

CommandResult quit_app(App& app, const Args&) {
  confirm_quit(app);
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

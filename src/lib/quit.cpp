/*
 * Asks before quitting and then shuts the running outputs down in a fixed order. A snapshot of the
 * shared states supplies the wording of the dialog, and a confirmed answer moves the work to the
 * blocking pool, where the states are read afresh and each live output is stopped through its
 * hook. The relay clients are told last, and a short wait precedes the exit.
 */
#include "lib/quit.hpp"

#include "common/text.hpp"
#include "decklink/states.hpp"
#include "lib/app.hpp"
#include "lib/platform.hpp"
#include "lib/shell_services.hpp"
#include "lib/window_host.hpp"
#include "lib/windows.hpp"
#include "media/output_states.hpp"
#include "ndi/states.hpp"
#include "server/states.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <vector>

namespace zx {

LiveActivities read_live_activities(App& app) {
  LiveActivities a;
  a.recording = !app.state<PipelineState>()->idle();
  a.streaming = !app.state<StreamingState>()->idle();
  auto ndi = app.state<NdiState>();
  a.ndi = ndi->send_active() || ndi->receive_active();
  a.overlay_recording = !app.state<OverlayRecorderState>()->empty();
  auto dl = app.state<DeckLinkFillKeyState>();
  {
    std::lock_guard<std::mutex> lock(dl->mu);
    a.decklink = !dl->outputs.empty();
  }
  return a;
}

std::string live_activity_name(const LiveActivities& a) {
  std::vector<std::string> parts;
  if (a.recording) parts.emplace_back("Recording");
  // NDI counts as streaming.
  if (a.streaming || a.ndi) parts.emplace_back("Streaming");
  if (a.overlay_recording) parts.emplace_back("Overlay Recording");
  if (a.decklink) parts.emplace_back("DeckLink Output");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last separator differs from the others: three parts give "Recording, Streaming &
    // DeckLink Output", two give "Recording & Streaming", and one gets none.
    if (i > 0) out += (i + 1 == parts.size()) ? " & " : ", ";
    out += parts[i];
  }
  return out;
}

std::string quit_message(const LiveActivities& a) {
  const std::string name = live_activity_name(a);
  if (name.empty()) return "Are you sure you want to quit Zemlox?";
  return name + " is active. Quitting now may cause data loss.\nAre you sure you want to quit?";
}

void focus_operator_window(App& app) {
  WindowHost* w = app.windows();
  if (!w) return;
  // The order is the preference: the launcher gets the focus only when the controller is not
  // visible.
  for (const char* label : {win::kController, win::kMain}) {
    if (window_visible(*w, label)) {
      w->focus(label);
      return;
    }
  }
}

void confirm_quit(App& app) {
  const std::string message = quit_message(read_live_activities(app));
  focus_operator_window(app);
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) {
    log_line("[Quit]", "no dialog to ask with: the application stays");
    return;
  }
  // Commands keep running while the dialog is open: shutdown_outputs reads
  // the states again.
  const int answer = dialogs->message_modal(DialogRequest{kQuitTitle, message, "warning", {kQuitConfirm, kQuitCancel}});
  // The answer is the index of the chosen button, and kQuitConfirm is first in the list above;
  // every other value keeps the application running.
  if (answer != 0) return;
  // Stopping outputs and the waits after it block, so they must not hold up the main thread. The
  // closure keeps a reference, so the App has to outlive it.
  boost::asio::post(app.blocking_pool(), [&app] { shutdown_outputs(app); });
}

void shutdown_outputs(App& app) {
  auto& hooks = shell_services(app).hooks;
  // Each state is read again right before its step.
  if (!app.state<PipelineState>()->idle()) call_hook(app, hooks.stop_pipeline, "stop_pipeline");
  if (!app.state<StreamingState>()->idle()) call_hook(app, hooks.stop_streaming, "stop_streaming");
  auto ndi = app.state<NdiState>();
  // Kept in a variable because the longer wait below depends on what ran before the stops. Either
  // direction being live runs both stop hooks.
  const bool ndi_live = ndi->send_active() || ndi->receive_active();
  if (ndi_live) {
    call_hook(app, hooks.stop_ndi_send, "stop_ndi_send");
    log_line("[NDI]", "Send stopped");
    call_hook(app, hooks.stop_ndi_receive, "stop_ndi_receive");
    log_line("[NDI]", "Receive stopped");
  }
  // The file of an overlay recording cut off by exit would not play.
  if (!app.state<OverlayRecorderState>()->empty()) {
    call_hook(app, hooks.finish_overlay_recording, "finish_overlay_recording");
  }
  bool decklink = false;
  {
    auto dl = app.state<DeckLinkFillKeyState>();
    std::lock_guard<std::mutex> lock(dl->mu);
    decklink = !dl->outputs.empty();
  }
  // Called after the block above has released the lock, so the hook is free to take it.
  if (decklink) call_hook(app, hooks.stop_decklink_outputs, "stop_decklink_outputs");

  // Browser receivers hide their graphics on it; not kept in the relay cache.
  app.state<WsBroadcast>()->hub->send(kShutdownRelayMessage);
  app.clock().sleep_for(std::chrono::milliseconds(200));
  // Adds to the wait above: 200 ms without NDI, 200 + 400 = 600 ms with it.
  if (ndi_live) app.clock().sleep_for(std::chrono::milliseconds(400));
  app.exit(0);
}

namespace cmd {

// Ok means only that the question was handled; a cancelled or impossible dialog gives the same
// result.
CommandResult quit_app(App& app, const Args&) {
  confirm_quit(app);
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

// Control socket for end-to-end tests: a Unix socket, enabled only by
// --control-socket PATH or ZEMLOX_CONTROL_SOCKET. One JSON object per line:
//   request  {"id":N,"command":"name","args":{...}}
//   answer   {"id":N,"result":V} or {"id":N,"error":"text"}
//   event    {"event":"name","payload":V}   (every event, to every client)
//   query    {"id":N,"query":"name","args":{...}} -> answer as above; queries
//            are the socket's own (window table, page scripts, dialogs)
// Commands take the road of a page's commands (core/page_bridge.hpp), on the
// main thread; every dialog shown is reported as an event ("dialog",
// "file-dialog") so that a test can answer it.
#pragma once

#include "common/expected.hpp"
#include "core/command.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zx {

class App;
class PageBridge;

class ControlSocket {
 public:
  // Listens on `path` (an existing socket file there is replaced).
  static Expected<std::shared_ptr<ControlSocket>> start(App& app, PageBridge& bridge, const std::string& path);
  virtual ~ControlSocket() = default;
  virtual void stop() = 0;
  // Sends an event to the control clients only (not to the windows).
  virtual void send_event(const std::string& event, const json& payload) = 0;
};

// One of the socket's own queries. It runs on a run-time thread (not the
// main thread, so it may answer while the main thread waits in a dialog)
// and answers through `reply` exactly once.
using ControlQuery = std::function<void(App& app, const json& args, Reply reply)>;

// The queries by name: windows, monitors, eval, window, answer_dialog.
const std::map<std::string, ControlQuery>& control_queries();

}  // namespace zx

// Control socket for end-to-end tests: a Unix socket, enabled only by
// --control-socket PATH or ZEMLOX_CONTROL_SOCKET. One JSON object per line:
//   request  {"id":N,"command":"name","args":{...}}
//   answer   {"id":N,"result":V} or {"id":N,"error":"text"}
//   event    {"event":"name","payload":V}   (every event, to every client)
//   query    {"id":N,"query":"name","args":{...}} -> answer as above; queries
//            are the socket's own (window table, page scripts, dialogs)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "core/command.hpp"

namespace zx {

class App;
class Dispatcher;

class ControlSocket {
 public:
  // Extra requests the control socket answers itself (such as the window
  // table); nullopt means "not mine", the call then goes to the dispatcher.
  using Extension = std::function<std::optional<CommandResult>(const std::string& command, const json& args)>;

  // Listens on `path` (an existing socket file there is replaced).
  static Expected<std::shared_ptr<ControlSocket>> start(App& app, Dispatcher& dispatcher, const std::string& path);
  virtual ~ControlSocket() = default;
  virtual void stop() = 0;
  // Runs on the main thread before the dispatcher is asked.
  virtual void set_extension(Extension ext) = 0;

  // Answers {"query":...} requests. Runs on a run-time thread (not the main
  // thread), so it may answer while the main thread waits in a dialog; it
  // must be thread-safe and answer through `reply` exactly once.
  using QueryHandler = std::function<void(const std::string& query, const json& args, Reply reply)>;
  virtual void set_query_handler(QueryHandler handler) = 0;

  // Sends an event to the control clients only (not to the windows).
  virtual void send_event(const std::string& event, const json& payload) = 0;
};

}  // namespace zx

/*
 * Reads the options, builds the application and keeps the calling thread in the main loop until
 * something asks it to quit. States are registered before the dispatcher, control socket, health
 * task and server are started, since these work on the same App. After the loop returns they are
 * stopped again before the App shuts down, and the loop's code becomes the exit code.
 */
#include "lib/run.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "lib/app.hpp"
#include "lib/command_table.hpp"
#include "lib/control_socket.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup.hpp"
#include "media/capture_commands.hpp"
#include "server/media_access.hpp"
#include "server/server.hpp"

#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace zx {

namespace {
void parse_port(std::string_view text, std::uint16_t& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number from 0 to 65535; otherwise the port keeps its earlier value.
  // "9000" is taken, while "9000x", "70000" and an empty text change nothing.
  if (ec == std::errc() && end == text.data() + text.size() && v <= 65535) port = static_cast<std::uint16_t>(v);
}
}  // namespace

RunOptions parse_run_options(int argc, char** argv) {
  RunOptions o;
  // The environment is read first so that arguments can override it; an empty variable counts as
  // unset.
  if (const char* env = std::getenv("ZEMLOX_CONTROL_SOCKET"); env && *env) o.control_socket = env;
  if (const char* env = std::getenv("ZEMLOX_HTTP_PORT"); env && *env) parse_port(env, o.http_port);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Without a following value the option falls through to the remaining arguments.
    if (a == "--control-socket" && i + 1 < argc) {
      o.control_socket = argv[++i];
    } else if (a.rfind("--control-socket=", 0) == 0) {
      o.control_socket = a.substr(17);
    } else if (a == "--port" && i + 1 < argc) {
      parse_port(argv[++i], o.http_port);
    } else if (a.rfind("--port=", 0) == 0) {
      parse_port(std::string_view(a).substr(7), o.http_port);
    } else if (a == "--headless") {
      o.headless = true;
    } else {
      o.rest.push_back(a);
    }
  }
  return o;
}

int run(int argc, char** argv) {
  const RunOptions opts = parse_run_options(argc, argv);
  std::string error;
  auto paths = AppPaths::from_environment(&error);
  if (!paths) {
    log_line("[Startup]", error);
    return 1;
  }
  // The queue records the thread that constructs it as its owner, so it must be created on the
  // thread that later calls run().
  auto main_thread = std::make_shared<QueueMainThread>();
  App app(main_thread, *paths);
  ServerHandles handles = create_and_register_states(app.states());
  Dispatcher dispatcher(app, command_table());

  std::shared_ptr<ControlSocket> control;
  if (opts.control_socket) {
    control = ControlSocket::start(app, dispatcher, *opts.control_socket, &error);
    // A control socket that was asked for but cannot start ends the launch, whereas a null server
    // is tolerated at the stop below.
    if (!control) {
      log_line("[Startup]", error);
      return 1;
    }
  }

  // Drop report of the shared capture, every second for the life of the process.
  auto health = start_mainline_health_task(app);

  boost::asio::signal_set signals(app.io(), SIGINT, SIGTERM);
  signals.async_wait([&app](const boost::system::error_code& ec, int) {
    // Cancelling the set completes this wait with an error, which must not count as a request to
    // exit.
    if (!ec) app.exit(0);
  });

  // The local server (the setup step will take this over).
  load_media_allowlist(app, *handles.media);
  ServerOptions server_options;
  server_options.port = opts.http_port;
  std::shared_ptr<LocalServer> server = start_local_server(app, handles, server_options);

  log_line("[Startup]", "zemlox core running (no windows)");
  const int code = main_thread->run();
  // Everything that was handed the App stops before the App itself shuts down.
  if (control) control->stop();
  if (server) server->stop();
  signals.cancel();
  health->stop();
  app.shutdown();
  (void)handles;
  return code;
}

}  // namespace zx

#include "app/run.hpp"

#include "common/descriptors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/priority.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "app/command_table.hpp"
#include "app/control_socket.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "core/page_bridge.hpp"
#include "shell/display_watcher.hpp"
#include "core/process_shim.hpp"
#include "shell/setup.hpp"
#include "app/startup.hpp"
#include "auth/http_client.hpp"
#include "shell/system_commands.hpp"
#include "core/window_host.hpp"
#include "media_tools/media_tools.hpp"
#include "media/capture_commands.hpp"
#include "server/media_access.hpp"
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  if (ec == std::errc() && end == text.data() + text.size() && v <= 65535) port = static_cast<std::uint16_t>(v);
}

// "--port 0" asks for any free port. The pages are built before the server
// listens and are told its port when they load, so the port is chosen now:
// the kernel's pick for a socket that is bound and closed at once. 0 when none
// could be had (the server then picks its own).
std::uint16_t choose_free_port() {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor probe(io);
  ec = open_cloexec(probe, boost::asio::ip::tcp::v4());
  if (!ec) probe.bind({boost::asio::ip::address_v4::any(), 0}, ec);
  if (ec) return 0;
  const auto port = probe.local_endpoint(ec).port();
  return ec ? 0 : port;
}
}  // namespace

RunOptions parse_run_options(int argc, char** argv) {
  RunOptions o;
  if (const char* env = std::getenv("ZEMLOX_CONTROL_SOCKET"); env && *env) o.control_socket = env;
  if (const char* env = std::getenv("ZEMLOX_HTTP_PORT"); env && *env) parse_port(env, o.http_port);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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

int run(int argc, char** argv, Desktop* shell) {
  reap_processes_of_previous_image();
  // Before any thread or child process: the web processes started later
  // join the session, and with it the application's scheduling group.
  log_line("[Startup]", start_own_session());
  remember_process_arguments(argc, argv);
  safe_install_terminate_handler();
  mark_main_thread();
  const RunOptions opts = parse_run_options(argc, argv);
  if (opts.headless) shell = nullptr;

  // A second launch hands its arguments to the running instance and ends.
  if (shell) {
    if (auto code = shell->become_primary(argc, argv)) return *code;
  }

  auto paths = AppPaths::from_environment();
  if (!paths) {
    log_line("[Startup]", paths.error());
    return 1;
  }
  // The data folder is made owner-only before any web view exists: the web
  // views' store lives inside it, and WebKit would otherwise make it with
  // the umask's mode. One left wider by an earlier run is mended.
  if (auto ec = create_owner_only_directory(paths->data_dir)) {
    log_line("[Startup]", "data folder " + paths->data_dir.string() + ": " + os_error_text(ec.value()));
  }
  // So is the cache folder: the web views' caches and the converted clips
  // lie there, and a converted clip found there is taken as finished.
  if (!paths->cache_dir.empty()) {
    if (auto ec = create_owner_only_directory(paths->cache_dir))
      log_line("[Startup]", "cache folder " + paths->cache_dir.string() + ": " + os_error_text(ec.value()));
  }
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<QueueMainThread> queue;
  if (shell) {
    main_thread = shell->main_thread();
  } else {
    queue = std::make_shared<QueueMainThread>();
    main_thread = queue;
  }
  App app(main_thread, *paths);
  ServerHandles handles = create_and_register_states(app.states());
  assemble_application(app);
  Dispatcher dispatcher(app, command_table());

  // The configuration, built on its own thread with a large stack.
  AppContext ctx = build_context_on_big_stack();
  const std::uint16_t http_port = opts.http_port != 0 ? opts.http_port : choose_free_port();
  ctx.server_port = http_port;
  // The one road of pages' calls and control clients' commands.
  PageBridge bridge(app, dispatcher, PagePolicy{ctx.opener_scope});

  std::unique_ptr<HeadlessDialogs> headless_dialogs;
  if (shell) {
    wait_for_noted_helpers(app.paths().cache_dir / "page-helpers", std::chrono::seconds(10));
    shell->build(app, bridge, ctx);
  } else {
    headless_dialogs = std::make_unique<HeadlessDialogs>(main_thread);
    app.set_dialogs(headless_dialogs.get());
  }

  std::shared_ptr<ControlSocket> control;
  if (opts.control_socket) {
    auto started = ControlSocket::start(app, bridge, *opts.control_socket);
    if (!started) {
      log_line("[Startup]", started.error());
      return 1;
    }
    control = *started;
  }

  SetupHooks hooks = default_setup_hooks();
  // Drop report of the shared capture, every second for the life of the
  // process: the set-up step's first task.
  std::shared_ptr<PeriodicTimer> health;
  hooks.start_health_reporter = [&health](App& a) {
    if (!health) health = start_mainline_health_task(a);
  };
  if (shell) shell->add_setup_hooks(hooks);
  // The local server, on the port asked for; a taken port is reported in a
  // dialog and the application runs on without the server.
  std::shared_ptr<LocalServer> server;
  hooks.start_local_server = [&server, port = http_port](App& a, ServerHandles& h) {
    ServerOptions o;
    o.port = port;
    // Runs on a blocking worker: the dialog is shown on the main thread.
    o.port_conflict_dialog = [&a](const std::string& title, const std::string& text) {
      Dialogs* d = a.dialogs();
      if (!d) {
        log_line("[Server]", title + ": " + text);
        return;
      }
      DialogRequest req;
      req.title = title;
      req.message = text;
      req.kind = "warning";
      (void)message_from_worker(a.main_thread(), *d, req);
    };
    server = start_local_server(a, h, o).value_or(nullptr);
  };
  if (auto set_up = app_setup(app, handles, hooks); !set_up.ok()) {
    log_line("[fatal]", "running the application failed: " + set_up.error());
    std::exit(1);
  }
  // A deep link given on a cold start takes the deep-link path once.
  std::vector<std::string> urls;
  for (const auto& a : opts.rest) {
    if (a.rfind(std::string(kUrlScheme) + ":", 0) == 0) urls.push_back(a);
  }
  handle_deep_link_urls(app, urls, hooks);

  // SIGINT and SIGTERM end the application cleanly (exit code 0).
  boost::asio::signal_set signals(app.io(), SIGINT, SIGTERM);
  signals.async_wait([&app](const boost::system::error_code& ec, int) {
    if (!ec) app.exit(0);
  });
  int code = 0;
  if (shell) {
    code = shell->run_loop([&app, &hooks](const std::vector<std::string>& args) {
      on_second_instance(app, args, hooks);
    });
  } else {
    log_line("[Startup]", "zemlox core running (no windows)");
    code = queue->run();
  }
  signals.cancel();
  // The loop has stopped: a worker waiting for a dialog now, or asking for
  // one later, gets no answer from it and must not hold the joins below.
  app.main_thread().close_answers();
  // A conversion can run for minutes: its ffmpeg ends now (and any started
  // later at once) instead of holding the blocking pool at shut-down.
  if (auto runs = app.states().find<MediaToolRuns>()) runs->stop();
  // A sign-in or update request waiting on the network ends now, not at its
  // time-out.
  http::set_shutting_down(true);
  if (control) control->stop();
  if (server) server->stop();
  if (health) health->stop();
  stop_display_watcher(app);
  if (shell) {
    shell->shutdown();
    note_helper_processes(app.paths().cache_dir / "page-helpers");
  } else {
    // Open dialogs end unanswered, so no task waits for them past this point.
    headless_dialogs->board().dismiss_all();
    queue->run_pending();
  }
  app.shutdown();
  (void)handles;
  return code;
}

}  // namespace zx

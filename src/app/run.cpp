#include "app/run.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "app/command_table.hpp"
#include "app/control_socket.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "shell/display_watcher.hpp"
#include "core/process_shim.hpp"
#include "shell/setup.hpp"
#include "app/startup.hpp"
#include "shell/system_commands.hpp"
#include "core/window_host.hpp"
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
  if (ec == std::errc() && end == text.data() + text.size() && v <= 65535) port = static_cast<std::uint16_t>(v);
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

namespace {

json window_state_json(const WindowState& s) {
  json j;
  j["label"] = s.label;
  j["url"] = s.url;
  j["title"] = s.title;
  j["x"] = s.x;
  j["y"] = s.y;
  j["width"] = s.width;
  j["height"] = s.height;
  j["visible"] = s.visible;
  j["decorated"] = s.decorated;
  j["fullscreen"] = s.fullscreen;
  j["keep-above"] = s.keep_above;
  j["minimized"] = s.minimized;
  j["focused"] = s.focused;
  return j;
}

// The control socket's own queries: the window table, page scripts, dialogs.
void install_queries(App& app, ControlSocket& control) {
  control.set_query_handler([&app](const std::string& query, const json& args, Reply reply) {
    if (query == "windows") {
      app.main_thread().post([&app, reply] {
        json out = json::array();
        if (auto* w = app.windows()) {
          for (const auto& label : w->labels()) {
            if (auto s = w->state(label)) out.push_back(window_state_json(*s));
          }
        }
        reply(CommandResult::Ok(out));
      });
    } else if (query == "monitors") {
      app.main_thread().post([&app, reply] {
        json out = json::array();
        if (auto* w = app.windows()) {
          for (const auto& m : w->monitors()) {
            out.push_back({{"id", m.id}, {"name", m.name}, {"x", m.x}, {"y", m.y}, {"width", m.width},
                           {"height", m.height}, {"scale", m.scale}, {"primary", m.primary}});
          }
        }
        reply(CommandResult::Ok(out));
      });
    } else if (query == "eval") {
      const std::string label = args.value("label", "");
      const std::string script = args.value("script", "");
      app.main_thread().post([&app, reply, label, script] {
        auto* w = app.windows();
        if (!w || !w->exists(label)) {
          reply(CommandResult::Err("no window " + label));
          return;
        }
        w->eval_with_result(label, script, [reply](bool ok, const json& v) {
          reply(ok ? CommandResult::Ok(v) : CommandResult::Err(v.is_string() ? v.get<std::string>() : v.dump()));
        });
      });
    } else if (query == "window") {
      // Window operations for tests: {"label", "op": show|hide|focus|minimize|close},
      // {"op": "resize", "width", "height"}, {"op": "move", "x", "y"}.
      const std::string label = args.value("label", "");
      const std::string op = args.value("op", "");
      const auto number = [&args](const char* key) {
        return args.contains(key) && args[key].is_number_integer() ? args[key].get<int>() : 0;
      };
      const int a = op == "move" ? number("x") : number("width");
      const int b = op == "move" ? number("y") : number("height");
      app.main_thread().post([&app, reply, label, op, a, b] {
        auto* w = app.windows();
        if (!w) {
          reply(CommandResult::Err("no windows"));
          return;
        }
        WindowError err;
        if (op == "show") {
          err = w->show(label);
        } else if (op == "hide") {
          err = w->hide(label);
        } else if (op == "focus") {
          err = w->focus(label);
        } else if (op == "minimize") {
          err = w->minimize(label);
        } else if (op == "close") {
          err = w->close(label);
        } else if (op == "resize") {
          err = w->set_size(label, a, b);
        } else if (op == "move") {
          err = w->set_position(label, a, b);
        } else {
          err = Unexpected{"unknown window operation " + op};
        }
        reply(err.ok() ? CommandResult::Ok() : CommandResult::Err(err.error()));
      });
    } else if (query == "answer_dialog") {
      std::optional<std::string> label, path;
      if (args.contains("button") && args["button"].is_string()) label = args["button"].get<std::string>();
      if (args.contains("path") && args["path"].is_string()) path = args["path"].get<std::string>();
      const int index = args.contains("index") && args["index"].is_number_integer() ? args["index"].get<int>() : 0;
      Dialogs* d = app.dialogs();
      if (!d || !d->board().answer(label, index, path)) {
        reply(CommandResult::Err("no dialog is open"));
      } else {
        reply(CommandResult::Ok());
      }
    } else {
      reply(CommandResult::Err("Unknown query: " + query));
    }
  });
  if (Dialogs* d = app.dialogs()) {
    d->board().set_observer([&control](const std::string& event, const json& payload) {
      control.send_event(event, payload);
    });
  }
}

}  // namespace

int run(int argc, char** argv, Desktop* shell) {
  reap_processes_of_previous_image();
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
  const AppContext ctx = build_context_on_big_stack();

  std::unique_ptr<HeadlessDialogs> headless_dialogs;
  if (shell) {
    wait_for_noted_helpers(app.paths().cache_dir / "page-helpers", std::chrono::seconds(10));
    shell->build(app, dispatcher, ctx);
  } else {
    headless_dialogs = std::make_unique<HeadlessDialogs>(main_thread);
    app.set_dialogs(headless_dialogs.get());
  }

  std::shared_ptr<ControlSocket> control;
  if (opts.control_socket) {
    auto started = ControlSocket::start(app, dispatcher, *opts.control_socket);
    if (!started) {
      log_line("[Startup]", started.error());
      return 1;
    }
    control = *started;
    install_queries(app, *control);
  }

  // Drop report of the shared capture, every second for the life of the process.
  auto health = start_mainline_health_task(app);

  SetupHooks hooks = default_setup_hooks();
  if (shell) shell->add_setup_hooks(hooks);
  // The local server, on the port asked for; a taken port is reported in a
  // dialog and the application runs on without the server.
  std::shared_ptr<LocalServer> server;
  hooks.start_local_server = [&server, port = opts.http_port](App& a, ServerHandles& h) {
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
  if (Dialogs* d = app.dialogs()) d->board().set_observer(nullptr);
  if (control) control->stop();
  if (server) server->stop();
  health->stop();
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

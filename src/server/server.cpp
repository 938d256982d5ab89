// The local server: its routes, the connections (the gate first, then the
// route's handler) and the listening socket. The handlers live in
// file_serving.cpp and websocket_loops.cpp.
#include "server/server.hpp"

#include "common/descriptors.hpp"
#include "common/text.hpp"
#include "server/connection.hpp"
#include "server/gate.hpp"
#include "server/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zx {

using namespace http_server;

namespace {

// ---------------------------------------------------------------- routes

Route match_route(std::string_view path) {
  if (path == "/ws") return Route::Ws;
  if (path == "/audio-mix") return Route::AudioMix;
  if (path == "/media") return Route::Media;
  if (path == "/time") return Route::Time;
  if (path == "/camera/stream") return Route::CameraStream;
  if (path == "/camera/ws") return Route::CameraWs;
  if (path == "/camera/audio") return Route::CameraAudio;
  if (path == "/master/ws") return Route::MasterWs;
  return Route::Fallback;
}

// The answer to a request the parser refused, or none when the peer went
// quiet or away (time-out, end of stream, reset).
std::optional<http::status> malformed_request_status(const error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return http::status::bad_request;
  return std::nullopt;
}

bool is_websocket_route(Route r) {
  return r == Route::Ws || r == Route::AudioMix || r == Route::CameraWs || r == Route::CameraAudio ||
         r == Route::MasterWs;
}

// ---------------------------------------------------------------- connections

// Ends a connection from another machine once ZX-LINK is switched off (the
// gate admitted it while it was on). It works on its own duplicate of the
// socket's descriptor, so the connection may end and close its own at any
// time; `ended` tells the watcher to stop.
net::awaitable<void> watch_zxlink(std::shared_ptr<Shared> s, int fd, std::shared_ptr<std::atomic<bool>> ended) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!*ended) {
    if (!s->h.zxlink->load(std::memory_order_relaxed)) {
      ::shutdown(fd, SHUT_RDWR);  // pending reads and writes of the connection end
      break;
    }
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(use_tuple);
  }
  ::close(fd);
}

// Marks the connection's end for its watcher.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() {
    if (ended) *ended = true;
  }
};

net::awaitable<void> serve_connection(std::shared_ptr<Shared> s, tcp::socket socket,
                                      std::optional<net::ip::address> peer, ConnectionSlot slot) {
  {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  }
  // A peer the gate refuses gets its 403 soon or is dropped: it never
  // holds a descriptor for long.
  const bool refused_peer = !local_access_allowed(peer, s->h.zxlink->load(std::memory_order_relaxed));
  const auto header_timeout = refused_peer ? s->opt.refused_header_timeout : s->opt.header_timeout;
  EndMark mark;
  if (peer && !is_local_peer(*peer) && !refused_peer) {
    const int watched = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
      mark.ended = std::make_shared<std::atomic<bool>>(false);
      net::co_spawn(socket.get_executor(), watch_zxlink(s, watched, mark.ended), [](std::exception_ptr) {});
    }
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    stream.expires_after(header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      // A malformed or oversized header is told so; a silent or vanished peer is not.
      if (const auto status = malformed_request_status(ec)) {
        http::response<http::empty_body> res{*status, 11};
        co_await send(stream, res, false, false);
      }
      co_return;
    }

    // The gate sees every request before any handler; a refused request's
    // body is not read and the connection ends.
    if (!local_access_allowed(peer, s->h.zxlink->load(std::memory_order_relaxed))) {
      http::response<http::empty_body> res{http::status::forbidden, parser.get().version()};
      co_await send(stream, res, false, false);
      break;
    }
    if (!parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) {
        if (const auto status = malformed_request_status(ec)) {
          http::response<http::empty_body> res{*status, parser.get().version()};
          co_await send(stream, res, false, false);
        }
        break;
      }
    }
    stream.expires_never();
    // The Host check: the connection's own address first, the interface list only when that misses.
    {
      const std::string_view host = host_of(parser.get());
      error_code lec;
      const auto local = stream.socket().local_endpoint(lec).address();
      if (!host_allowed(host, {local}, s->hostname) && !host_allowed(host, this_machine_addresses(), s->hostname)) {
        http::response<http::empty_body> res{http::status::forbidden, parser.get().version()};
        co_await send(stream, res, false, false);
        break;
      }
    }
    Request req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    const Route route = match_route(split_target(target).first);
    const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;

    bool keep = false;
    // Every path, the pages included, is read-only: a page answered to a
    // POST would let another site's form reach it.
    if (!get_or_head) {
      http::response<http::empty_body> res{http::status::method_not_allowed, req.version()};
      res.set(http::field::allow, "GET,HEAD");
      keep = co_await send(stream, res, false, req.keep_alive());
    } else if (route == Route::Fallback) {
      keep = co_await serve_page(stream, req);
    } else if (is_websocket_route(route)) {
      if (!websocket::is_upgrade(req)) {
        keep = co_await send_status(stream, req, http::status::bad_request, "WebSocket upgrade expected");
      } else if (!websocket_origin_allowed(header(req, http::field::origin), host_of(req), s->port)) {
        http::response<http::empty_body> res{http::status::forbidden, req.version()};
        keep = co_await send(stream, res, false, false);
      } else {
        auto upgraded = run_websocket(*s, std::move(stream), std::move(req), route);
        co_await std::move(upgraded);
        co_return;
      }
    } else if (route == Route::Media) {
      keep = co_await serve_media(*s, stream, req);
    } else if (route == Route::Time) {
      keep = co_await serve_time(stream, req);
    } else if (route == Route::CameraStream) {
      co_await serve_camera_stream(*s, stream, req);
      keep = false;
    }
    if (!keep) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

class Server final : public LocalServer {
 public:
  Server(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor)
      : shared_(std::move(shared)), acceptor_(std::move(acceptor)) {}
  ~Server() override { stop(); }

  std::uint16_t port() const override { return shared_->port; }
  void stop() override {
    net::post(acceptor_->get_executor(), [a = acceptor_] {
      error_code ec;
      a->close(ec);
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

net::awaitable<void> listen_loop(std::shared_ptr<Shared> s, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    tcp::socket socket(net::make_strand(s->app->io()));
    if (!ec) ec = accept_cloexec(*acceptor, socket);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::connection_aborted)
      continue;  // taken meanwhile, or gone
    if (ec) {
      if (!acceptor->is_open()) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      net::steady_timer backoff(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    std::optional<net::ip::address> peer;
    {
      const auto ep = socket.remote_endpoint(ec);
      if (!ec) peer = ep.address();
    }
    const bool remote = peer && !is_local_peer(*peer);
    const bool refused = !local_access_allowed(peer, s->h.zxlink->load(std::memory_order_relaxed));
    const std::size_t remote_cap =
        s->opt.max_connections > s->opt.loopback_reserve ? s->opt.max_connections - s->opt.loopback_reserve : 0;
    if (s->open >= s->opt.max_connections || (remote && s->remote >= remote_cap) ||
        (remote && ConnectionSlot::open_from(*s, *peer) >= s->opt.max_connections_per_address) ||
        (refused && s->refused >= s->opt.max_refused_connections)) {
      error_code ignored;
      socket.close(ignored);  // over its cap: the descriptor goes back at once
      continue;
    }
    ConnectionSlot slot(s, remote ? peer : std::nullopt, refused);
    auto ex = socket.get_executor();
    net::co_spawn(ex, serve_connection(s, std::move(socket), peer, std::move(slot)), [](std::exception_ptr) {});
  }
}

}  // namespace

Expected<std::shared_ptr<LocalServer>> start_local_server(App& app, const ServerHandles& handles,
                                                          const ServerOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->app = &app;
  shared->h = handles;
  shared->opt = options;
  shared->hostname = this_machine_hostname();
  shared->trim = HeapTrim::create(app.io(), app.blocking_pool());

  auto fail = [&](const std::string& why) -> Expected<std::shared_ptr<LocalServer>> {
    auto dialog = options.port_conflict_dialog;
    net::post(app.blocking_pool(), [dialog] {
      if (dialog) {
        dialog(kPortConflictTitle, kPortConflictText);
      } else {
        std::string text = kPortConflictText;
        for (char& c : text)
          if (c == '\n') c = ' ';
        log_line("[Server]", std::string(kPortConflictTitle) + ": " + text);
      }
    });
    return Unexpected{why};
  };

  error_code ec;
  const auto address = net::ip::make_address(options.address, ec);
  if (ec) return fail("could not resolve to any address");
  const tcp::endpoint endpoint(address, options.port);
  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(app.io()));
  ec = open_cloexec(*acceptor, endpoint.protocol());
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  shared->port = acceptor->local_endpoint(ec).port();
  log_line("[Server]", "listening on " + options.address + ":" + std::to_string(shared->port));

  net::co_spawn(acceptor->get_executor(), listen_loop(shared, acceptor), [](std::exception_ptr) {});
  return std::shared_ptr<LocalServer>(std::make_shared<Server>(shared, acceptor));
}

}  // namespace zx

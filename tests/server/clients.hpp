// Real HTTP and WebSocket clients for the server tests (Boost.Beast, blocking,
// every read bounded by a receive time-out so a broken server fails a test
// instead of hanging it), and a server fixture on a free port.
#pragma once

#include "server/server.hpp"
#include "support/test_app.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zx::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A connected socket whose blocking reads give up after `seconds`.
inline tcp::socket connect_tcp(net::io_context& io, std::uint16_t port, const std::string& ip = "127.0.0.1",
                               int seconds = 10) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address(ip), port));
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Wraps a connected descriptor (made elsewhere, e.g. in a network namespace).
inline tcp::socket adopt_tcp(net::io_context& io, int fd, int seconds = 10) {
  tcp::socket s(io);
  s.assign(tcp::v4(), fd);
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// True when the server ended the connection (as opposed to the client's
// receive time-out running out while it stayed open).
inline bool ended_by_server(const beast::error_code& ec) {
  return ec && ec != net::error::would_block && ec != net::error::try_again;
}

// Reads from a raw connection until it ends; the error that ended it.
inline beast::error_code read_until_end(tcp::socket& s) {
  char buf[4096];
  beast::error_code ec;
  while (!ec) s.read_some(net::buffer(buf), ec);
  return ec;
}

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

inline HttpResult http_on(tcp::socket& s, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& host = "127.0.0.1") {
  HttpResult out;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  for (const auto& [k, v] : headers) req.set(k, v);
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.prepare_payload();
  beast::error_code ec;
  http::write(s, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(s, buf, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto res = parser.release();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  return out;
}

inline HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::io_context io;
  auto s = connect_tcp(io, port);
  return http_on(s, method, target, headers, "127.0.0.1:" + std::to_string(port));
}

inline HttpResult http_get(std::uint16_t port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_request(port, "GET", target, headers);
}

class WsClient {
 public:
  // Opens `path`; returns the handshake's HTTP status (101 when open).
  int open(std::uint16_t port, const std::string& path, std::optional<std::string> origin = std::nullopt,
           std::optional<std::string> host = std::nullopt) {
    return open_on(connect_tcp(io_, port), path, origin, host.value_or("127.0.0.1:" + std::to_string(port)));
  }
  // Opens `path` over a connected descriptor (made elsewhere).
  int open_fd(int fd, const std::string& path, std::optional<std::string> origin, const std::string& host) {
    return open_on(adopt_tcp(io_, fd), path, origin, host);
  }
  int open_on(tcp::socket s, const std::string& path, std::optional<std::string> origin, const std::string& host) {
    ws_.emplace(std::move(s));
    ws_->read_message_max(0);  // no limit: the picture tests send large messages
    ws_->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws_->handshake(res, host, path, ec);
    if (ec && res.result_int() == 0) return -1;
    return res.result_int();
  }

  bool send_text(const std::string& text) {
    beast::error_code ec;
    ws_->text(true);
    ws_->write(net::buffer(text), ec);
    return !ec;
  }
  bool send_binary(const std::vector<std::uint8_t>& bytes) {
    beast::error_code ec;
    ws_->binary(true);
    ws_->write(net::buffer(bytes), ec);
    return !ec;
  }

  // The next message, or nullopt when the connection ended (or the read
  // timed out).
  std::optional<std::string> read(bool* binary = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_->read(buf, ec);
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    if (binary) *binary = ws_->got_binary();
    return beast::buffers_to_string(buf.data());
  }

  // Closes with the closing handshake: when it returns, the server has read
  // every message sent before.
  bool close() {
    beast::error_code ec;
    ws_->close(websocket::close_code::normal, ec);  // waits for the server's close frame
    return !ec;
  }

  beast::error_code last_error() const { return last_error_; }
  websocket::stream<tcp::socket>& stream() { return *ws_; }

 private:
  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::error_code last_error_;
};

// A test application with its server on a free port of every IPv4 interface.
class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions opt = {}) {
    opt.port = 0;
    auto started = start_local_server(app_.app(), app_.handles(), opt);
    EXPECT_TRUE(started) << started.error();
    server_ = started.value_or(nullptr);
  }
  ~ServerFixture() {
    if (server_) server_->stop();
  }
  TestApp& t() { return app_; }
  ServerHandles& h() { return app_.handles(); }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  TestApp app_;
  std::shared_ptr<LocalServer> server_;
};

}  // namespace zx::test

#include "server/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zx::http_server {

using namespace net::experimental::awaitable_operators;

net::awaitable<bool> wait_for(Signal& sig, std::chrono::milliseconds timeout) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(timeout);
  auto r = co_await (sig.wait() || timer.async_wait(use_tuple));
  co_return r.index() == 0 && std::get<0>(r);
}

net::awaitable<error_code> read_message(WsStream& ws, MessageBuffer& buf,
                                        std::chrono::milliseconds partial_timeout) {
  auto [ec, n] = co_await ws.async_read_some(buf, 0, use_tuple);
  if (!ec && !ws.is_message_done()) {
    // The socket's own deadline: it ends this read (and the connection) when it passes.
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(partial_timeout);
    while (!ec && !ws.is_message_done()) std::tie(ec, n) = co_await ws.async_read_some(buf, 0, use_tuple);
    lowest.expires_never();
  }
  co_return ec;
}

std::optional<std::string_view> header(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view host_of(const Request& req) { return header(req, http::field::host).value_or(""); }

net::awaitable<bool> send_status(beast::tcp_stream& stream, const Request& req, http::status status,
                                 std::string_view text, bool keep_alive) {
  http::response<http::string_body> res{status, req.version()};
  if (!text.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  co_return co_await send(stream, res, req.method() == http::verb::head, keep_alive && req.keep_alive());
}

}  // namespace zx::http_server

// What the local server's files share (internal to src/server): the
// record every connection of one server reaches, the wake-up of push loops,
// blocking work off the run time, writing answers, and the handlers of the
// routes (file_serving.cpp: pages, /time, /media; websocket_loops.cpp:
// /camera/stream and every WebSocket route).
#pragma once

#include "common/heap_trim.hpp"
#include "common/mapped_allocator.hpp"
#include "core/app.hpp"
#include "server/batching_stream.hpp"
#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <utility>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zx::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using WsStream = websocket::stream<BatchingStream>;
using Request = http::request<http::string_body>;
// What a WebSocket message is read into: a buffer that a large message grew
// is mapped on its own, so its memory goes back when the buffer shrinks.
using MessageBuffer = beast::basic_flat_buffer<MappedAllocator<char>>;

// Largest WebSocket message a client may send, per route: relay texts carry
// pictures as data URLs; audio packets are a few kilobytes.
inline constexpr std::size_t kRelayMessageMax = 8u << 20;
inline constexpr std::size_t kAudioMessageMax = 1u << 20;

// What every connection of one server can reach.
struct Shared {
  App* app = nullptr;
  ServerHandles h;
  ServerOptions opt;
  std::uint16_t port = 0;
  std::string hostname;  // this machine's, for the Host check
  // Told of the large message buffers the relay frees.
  std::shared_ptr<HeapTrim> trim;
  // Open connections (all, from other machines, from refused other machines);
  // taken only on the listener's strand and given back by ConnectionSlot.
  std::atomic<std::size_t> open{0}, remote{0}, refused{0};
  // Open connections of each other machine, by its address.
  std::mutex per_address_mu;
  std::map<net::ip::address, std::size_t> per_address;
};

// A connection's place under the caps, given back when it ends. It keeps
// the server's state alive: a connection's frame may be destroyed after the
// listener and every other holder are gone (the run-time's shut-down).
class ConnectionSlot {
 public:
  // `remote`: the peer's address, for a connection from another machine.
  ConnectionSlot(std::shared_ptr<Shared> s, std::optional<net::ip::address> remote, bool refused)
      : s_(std::move(s)), remote_(std::move(remote)), refused_(refused) {
    ++s_->open;
    if (remote_) {
      ++s_->remote;
      std::lock_guard<std::mutex> lock(s_->per_address_mu);
      ++s_->per_address[*remote_];
    }
    if (refused) ++s_->refused;
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept
      : s_(std::move(o.s_)), remote_(std::move(o.remote_)), refused_(o.refused_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!s_) return;
    --s_->open;
    if (remote_) {
      --s_->remote;
      std::lock_guard<std::mutex> lock(s_->per_address_mu);
      auto it = s_->per_address.find(*remote_);
      if (it != s_->per_address.end() && --it->second == 0) s_->per_address.erase(it);
    }
    if (refused_) --s_->refused;
  }

  // Open connections from `address` (another machine's).
  static std::size_t open_from(Shared& s, const net::ip::address& address) {
    std::lock_guard<std::mutex> lock(s.per_address_mu);
    auto it = s.per_address.find(address);
    return it == s.per_address.end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<Shared> s_;
  std::optional<net::ip::address> remote_;
  bool refused_;
};

// A wake-up that any thread may set and one coroutine awaits.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(error_code{}); }
  // False when the wait was cancelled.
  net::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(use_tuple);
    co_return !ec;
  }

 private:
  net::experimental::concurrent_channel<void(error_code)> ch_;
};

// Waits for the signal; false when `timeout` passed first.
net::awaitable<bool> wait_for(Signal& sig, std::chrono::milliseconds timeout);

template <typename T>
std::shared_ptr<Signal> attach_signal(typename BroadcastHub<T>::Receiver& rx, const net::any_io_executor& ex) {
  auto sig = std::make_shared<Signal>(ex);
  rx.set_waker([sig] { sig->notify(); });
  return sig;
}

// Reads one WebSocket message into `buf`. The first part may wait for ever
// (an idle client is fine); once a message has begun, the rest must arrive
// within `partial_timeout` or the connection ends (a half-sent message holds
// its bytes here). Does not consume `buf`.
net::awaitable<error_code> read_message(WsStream& ws, MessageBuffer& buf,
                                        std::chrono::milliseconds partial_timeout);

// Runs `f` on a blocking worker and resumes on the caller's executor.
// (No capturing coroutine lambda here: g++ 12 mishandles their captures.)
template <typename F>
net::awaitable<std::invoke_result_t<F>> on_blocking(App& app, F f) {
  using R = std::invoke_result_t<F>;
  auto& pool = app.blocking_pool();
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(R)>(
      [&pool](auto handler, F fn) {
        auto ex = net::get_associated_executor(handler);
        net::post(pool, [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          R result = fn();
          net::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      net::use_awaitable, std::move(f));
}

enum class Route { Ws, AudioMix, Media, Time, CameraStream, CameraWs, CameraAudio, MasterWs, Fallback };

std::optional<std::string_view> header(const Request& req, http::field f);
std::string_view host_of(const Request& req);

// Writes a response (headers only for HEAD); false when the connection ends.
template <typename Body>
net::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& res, bool head, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  error_code ec;
  if (head) {
    http::response_serializer<Body> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  }
  co_return !ec && keep_alive;
}

// (Arguments of awaited calls are kept trivially destructible: g++ 12 may
// destroy a temporary of a co_await expression twice.)
net::awaitable<bool> send_status(beast::tcp_stream& stream, const Request& req, http::status status,
                                 std::string_view text = {}, bool keep_alive = true);

// ---- file_serving.cpp: each answers one request; false ends the connection.

// The embedded pages, for every path no route takes.
net::awaitable<bool> serve_page(beast::tcp_stream& stream, const Request& req);
net::awaitable<bool> serve_time(beast::tcp_stream& stream, const Request& req);
// A file of the media allow-list, with conditional requests and one byte range.
net::awaitable<bool> serve_media(Shared& s, beast::tcp_stream& stream, const Request& req);

// ---- websocket_loops.cpp: each takes the connection to its end.

// The camera's pictures as a multipart stream.
net::awaitable<void> serve_camera_stream(Shared& s, beast::tcp_stream& stream, const Request& req);
// Answers the upgrade of a WebSocket route and runs its loop.
net::awaitable<void> run_websocket(Shared& s, beast::tcp_stream stream, Request req, Route route);

}  // namespace zx::http_server

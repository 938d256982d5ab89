// The transport under the server's WebSocket streams: a TCP stream that can
// carry several whole messages in one socket write.
//
// A push loop with a backlog queues all but the last waiting message with
// queue_message (framed here: unmasked, unfragmented, as a server sends),
// then writes the last one through the WebSocket stream as usual; the
// stream's write then carries the queued frames ahead of it in the same
// write. Every write of the WebSocket stream (its control frames included)
// passes through here and takes the queued frames first, so frames keep
// their order and never interleave. Queued frames that no write has taken
// yet go out before the stream's closing teardown.
//
// Only for streams without compression (the server never offers it), and
// only between whole messages of the WebSocket stream's own writes (the
// push loops never fragment). All calls on the connection's strand.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zx::http_server {

class BatchingStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit BatchingStream(next_layer_type&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Queues one whole message as a final frame (text or binary) for the next write.
  void queue_message(std::string_view payload, bool text) {
    const std::uint64_t n = payload.size();
    queued_.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
    if (n < 126) {
      queued_.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      queued_.push_back(static_cast<char>(126));
      for (int shift = 8; shift >= 0; shift -= 8) queued_.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
      queued_.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) queued_.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    queued_.append(payload);
  }
  // Bytes queued and not yet written.
  std::size_t queued_bytes() const noexcept { return queued_.size(); }

  // Sets what runs when a read is about to wait for the peer, which has
  // nothing more sent yet: the messages the peer sent so far have all been
  // read. (A reader that holds back the wake-ups of what it read, to hand
  // a burst over at once, lets them go then.) Empty: nothing runs.
  void on_read_wait(std::function<void()> f) { read_wait_ = std::move(f); }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    if (read_wait_) {
      boost::system::error_code ec;
      if (next_.socket().available(ec) == 0 || ec) read_wait_();
    }
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // Writes the queued frames and then all of `buffers` (reported as the
  // bytes of `buffers` alone); without queued frames, the plain write.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    namespace net = boost::asio;
    return net::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          if (queued_.empty()) {
            next_.async_write_some(b, std::move(h));
            return;
          }
          auto taken = std::make_shared<std::string>(std::exchange(queued_, {}));
          const std::size_t own = net::buffer_size(b);
          auto ex = net::get_associated_executor(h, next_.get_executor());
          auto slot = net::get_associated_cancellation_slot(h);
          net::async_write(next_, boost::beast::buffers_cat(net::buffer(*taken), b),
                           net::bind_cancellation_slot(
                               slot, net::bind_executor(ex, [taken, own, h = std::move(h)](
                                                                boost::system::error_code ec, std::size_t) mutable {
                                 std::move(h)(ec, ec ? 0 : own);
                               })));
        },
        handler, buffers);
  }

  // Writes the queued frames now, blocking (a closing stream's last words).
  void flush(boost::system::error_code& ec) {
    if (queued_.empty()) return;
    boost::asio::write(next_, boost::asio::buffer(queued_), ec);
    queued_.clear();
  }

  // The queued frames, written before the teardown of a closing stream.
  template <class TeardownHandler>
  void async_flush_then_teardown(boost::beast::role_type role, TeardownHandler&& handler) {
    namespace net = boost::asio;
    using boost::beast::websocket::async_teardown;
    if (queued_.empty()) {
      async_teardown(role, next_, std::forward<TeardownHandler>(handler));
      return;
    }
    auto taken = std::make_shared<std::string>(std::exchange(queued_, {}));
    net::async_write(next_, net::buffer(*taken),
                     [this, role, taken, h = std::forward<TeardownHandler>(handler)](boost::system::error_code,
                                                                                     std::size_t) mutable {
                       async_teardown(role, next_, std::move(h));
                     });
  }

 private:
  next_layer_type next_;
  std::string queued_;
  std::function<void()> read_wait_;
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BatchingStream& stream, TeardownHandler&& handler) {
  stream.async_flush_then_teardown(role, std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, BatchingStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  stream.flush(ec);
  teardown(role, stream.next_layer(), ec);
}

}  // namespace zx::http_server

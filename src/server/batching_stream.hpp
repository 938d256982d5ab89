// The transport under the server's WebSocket streams: a TCP stream whose
// socket writes all pass through one queue of whole frames, so that a push
// loop can send messages without the WebSocket stream's own write.
//
// A push loop queues whole messages (framed here: unmasked, unfragmented, as
// a server sends; the frame keeps a reference to the shared message text,
// never a copy of it) and writes them with flush_now, which sends as much of
// the queue as the socket takes at once, in one system call, and never
// waits. It may do so from any thread, holding the queue's lock: the
// thread that publishes a message can send it itself, as soon as it is
// there. What the socket did not take stays queued for the next flush.
//
// Every write of the WebSocket stream (its control frames) passes through
// here too and takes the queued frames first, so frames keep their order
// and never interleave; while such a write is under way, flush_now leaves
// the queue alone. Queued frames go out before the stream's closing
// teardown, and once the teardown begins no flush touches the socket.
//
// Reads go through a read-ahead buffer of the stream's own.
//
// Only for streams without compression (the server never offers it), and
// only between whole messages of the WebSocket stream's own writes (the
// push loops never fragment). Reads and the stream's own operations run on
// the connection's strand.
#pragma once

#include "common/mapped_allocator.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::http_server {

// The frames waiting to leave on one connection, and the lock that orders
// every write to its socket. Shared: a thread that sends to the connection
// may still hold it after the connection is gone (it then finds it closed).
class FrameQueue {
 public:
  using Text = std::shared_ptr<const MappedString>;

  enum class Flush {
    Done,     // the queue is empty
    Blocked,  // the socket takes no more now: wait until it is writable
    Busy,     // a write of the stream's own is under way: wait for its end
    Failed,   // the connection failed or is closing: no more writes
  };

  // One whole message as it leaves: the shared text and its own frame header.
  struct Frame {
    Text text;
    std::array<unsigned char, 10> head{};
    std::uint8_t head_size = 0;
  };

  // Writes through its own descriptor of the socket, so that a flush never
  // meets the number of a descriptor closed and reused meanwhile.
  explicit FrameQueue(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  ~FrameQueue() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  std::mutex& mutex() { return mu_; }

  // ---- with the lock held

  // Queues one whole message as a final frame (text or binary).
  void push_locked(Text text, bool is_text = true) {
    Frame f;
    const std::uint64_t n = text->size();
    f.head[0] = static_cast<unsigned char>(0x80 | (is_text ? 0x1 : 0x2));
    if (n < 126) {
      f.head[1] = static_cast<unsigned char>(n);
      f.head_size = 2;
    } else if (n <= 0xFFFF) {
      f.head[1] = 126;
      f.head[2] = static_cast<unsigned char>(n >> 8);
      f.head[3] = static_cast<unsigned char>(n);
      f.head_size = 4;
    } else {
      f.head[1] = 127;
      for (int i = 0; i < 8; ++i) f.head[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
      f.head_size = 10;
    }
    f.text = std::move(text);
    frames_.push_back(std::move(f));
  }
  bool empty_locked() const { return frames_.empty(); }
  bool closed_locked() const { return closed_; }

  // Sends as much of the queue as the socket takes now, in one call.
  Flush flush_now_locked() {
    if (closed_ || failed_ || fd_ < 0) return Flush::Failed;
    if (own_write_) return Flush::Busy;
    while (!frames_.empty()) {
      std::array<iovec, kMaxIov> iov;
      std::size_t count = 0;
      std::size_t skip = sent_;
      for (const Frame& f : frames_) {
        if (count + 2 > kMaxIov) break;
        const std::size_t head = f.head_size;
        if (skip < head) {
          iov[count++] = {const_cast<unsigned char*>(f.head.data()) + skip, head - skip};
          skip = 0;
        } else {
          skip -= head;
        }
        iov[count++] = {const_cast<char*>(f.text->data()) + skip, f.text->size() - skip};
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::Blocked;
        failed_ = true;
        return Flush::Failed;
      }
      if (!advance_locked(static_cast<std::size_t>(n))) return Flush::Blocked;
    }
    return Flush::Done;
  }

  // Bytes of large messages (kLargeMessage or more each) sent since the last call.
  std::size_t take_large_sent_locked() { return std::exchange(large_sent_, 0); }
  static constexpr std::size_t kLargeMessage = 64u << 10;

  // ---- for the stream's own writes (on its strand)

  // What is left of the queued frames, taken out of the queue to lead a
  // write of the stream's own (which then runs with the queue marked busy).
  struct Taken {
    std::vector<Frame> frames;
    std::vector<boost::asio::const_buffer> buffers;
  };
  std::shared_ptr<Taken> take_locked() {
    auto t = std::make_shared<Taken>();
    std::size_t skip = std::exchange(sent_, 0);
    t->frames.reserve(frames_.size());
    for (Frame& f : frames_) t->frames.push_back(std::move(f));
    frames_.clear();
    t->buffers.reserve(2 * t->frames.size());
    for (const Frame& f : t->frames) {
      const std::size_t head = f.head_size;
      if (skip < head) {
        t->buffers.emplace_back(f.head.data() + skip, head - skip);
        skip = 0;
      } else {
        skip -= head;
      }
      t->buffers.emplace_back(f.text->data() + skip, f.text->size() - skip);
      skip = 0;
    }
    return t;
  }
  void set_own_write_locked(bool on) { own_write_ = on; }
  // From now on no flush touches the socket (it is about to close).
  void close_locked() {
    closed_ = true;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  // `n` more bytes left; false when the front frame is not whole yet.
  bool advance_locked(std::size_t n) {
    n += sent_;
    sent_ = 0;
    while (!frames_.empty()) {
      const std::size_t size = frames_.front().head_size + frames_.front().text->size();
      if (n < size) {
        sent_ = n;
        return false;
      }
      n -= size;
      if (frames_.front().text->size() >= kLargeMessage) large_sent_ += frames_.front().text->size();
      frames_.pop_front();
    }
    return true;
  }

  static constexpr std::size_t kMaxIov = 512;

  std::mutex mu_;
  int fd_;
  std::deque<Frame> frames_;
  std::size_t sent_ = 0;  // bytes of the front frame already sent
  std::size_t large_sent_ = 0;
  bool own_write_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

class BatchingStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit BatchingStream(next_layer_type&& next)
      : next_(std::move(next)), queue_(std::make_shared<FrameQueue>(next_.socket().native_handle())) {}
  ~BatchingStream() { close_queue(); }
  BatchingStream(BatchingStream&&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  const std::shared_ptr<FrameQueue>& queue() const noexcept { return queue_; }

  // Sets what runs (on the strand) when a write of the stream's own has
  // ended, for a push loop that found the queue busy. Empty: nothing runs.
  void on_own_write_done(std::function<void()> f) { own_write_done_ = std::move(f); }

  // Sets what runs when a read is about to wait for the peer, which has
  // nothing more sent yet: the messages the peer sent so far have all been
  // read. (A reader that holds back the wake-ups of what it read, to hand
  // a burst over at once, lets them go then.) Empty: nothing runs.
  void on_read_wait(std::function<void()> f) { read_wait_ = std::move(f); }

  // Reads from the socket go through a buffer of this size, so that one
  // system call takes many small messages (the WebSocket stream itself
  // asks for little more than one at a time).
  static constexpr std::size_t kReadAhead = 32u << 10;

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    namespace net = boost::asio;
    return net::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          if (net::buffer_size(b) == 0 || read_end_ > read_at_) {
            // What was read ahead, handed over as a completion of its own.
            const std::size_t n = take_read_ahead(b);
            auto ex = net::get_associated_executor(h, next_.get_executor());
            net::post(ex, [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            return;
          }
          if (read_wait_) {
            // The last read left the socket empty, or it has nothing more now.
            boost::system::error_code ec;
            if (!last_read_full_ || next_.socket().available(ec) == 0 || ec) read_wait_();
          }
          if (!read_ahead_) read_ahead_ = std::make_unique<char[]>(kReadAhead);
          auto ex = net::get_associated_executor(h, next_.get_executor());
          auto slot = net::get_associated_cancellation_slot(h);
          next_.async_read_some(
              net::buffer(read_ahead_.get(), kReadAhead),
              net::bind_cancellation_slot(
                  slot, net::bind_executor(ex, [this, b, h = std::move(h)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
                    read_at_ = 0;
                    read_end_ = n;
                    last_read_full_ = n == kReadAhead;
                    std::move(h)(ec, n ? take_read_ahead(b) : 0);
                  })));
        },
        handler, buffers);
  }

  // Writes the queued frames and then all of `buffers` (reported as the
  // bytes of `buffers` alone).
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    namespace net = boost::asio;
    return net::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          std::shared_ptr<FrameQueue::Taken> taken;
          {
            std::lock_guard<std::mutex> lock(queue_->mutex());
            taken = queue_->take_locked();
            queue_->set_own_write_locked(true);
          }
          const std::size_t own = net::buffer_size(b);
          auto ex = net::get_associated_executor(h, next_.get_executor());
          auto slot = net::get_associated_cancellation_slot(h);
          net::async_write(
              next_, boost::beast::buffers_cat(taken->buffers, b),
              net::bind_cancellation_slot(
                  slot, net::bind_executor(ex, [this, taken, own, h = std::move(h)](boost::system::error_code ec,
                                                                                    std::size_t) mutable {
                    {
                      std::lock_guard<std::mutex> lock(queue_->mutex());
                      queue_->set_own_write_locked(false);
                    }
                    if (own_write_done_) own_write_done_();
                    std::move(h)(ec, ec ? 0 : own);
                  })));
        },
        handler, buffers);
  }

  // Writes the queued frames now, blocking (a closing stream's last words);
  // no flush touches the socket afterwards.
  void flush(boost::system::error_code& ec) {
    std::shared_ptr<FrameQueue::Taken> taken;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex());
      taken = queue_->take_locked();
      queue_->close_locked();
    }
    if (!taken->buffers.empty()) boost::asio::write(next_, taken->buffers, ec);
  }

  // The queued frames, written before the teardown of a closing stream.
  template <class TeardownHandler>
  void async_flush_then_teardown(boost::beast::role_type role, TeardownHandler&& handler) {
    namespace net = boost::asio;
    using boost::beast::websocket::async_teardown;
    std::shared_ptr<FrameQueue::Taken> taken;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex());
      taken = queue_->take_locked();
      queue_->close_locked();
    }
    if (taken->buffers.empty()) {
      async_teardown(role, next_, std::forward<TeardownHandler>(handler));
      return;
    }
    net::async_write(next_, taken->buffers,
                     [this, role, taken, h = std::forward<TeardownHandler>(handler)](boost::system::error_code,
                                                                                     std::size_t) mutable {
                       async_teardown(role, next_, std::move(h));
                     });
  }

 private:
  void close_queue() {
    std::lock_guard<std::mutex> lock(queue_->mutex());
    queue_->close_locked();
  }

  template <class MutableBufferSequence>
  std::size_t take_read_ahead(const MutableBufferSequence& b) {
    const std::size_t n = boost::asio::buffer_copy(
        b, boost::asio::buffer(read_ahead_.get() + read_at_, read_end_ - read_at_));
    read_at_ += n;
    return n;
  }

  next_layer_type next_;
  std::unique_ptr<char[]> read_ahead_;
  std::size_t read_at_ = 0, read_end_ = 0;  // what was read ahead and not yet taken
  bool last_read_full_ = false;
  std::shared_ptr<FrameQueue> queue_;
  std::function<void()> read_wait_;
  std::function<void()> own_write_done_;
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

// The local server's push loops: the camera's multipart stream and every
// WebSocket route (relay, media-audio upload, camera and preview pictures,
// camera audio).
#include "server/connection.hpp"

#include "server/audio_packet.hpp"
#include "server/gate.hpp"
#include "server/relay.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

namespace zx::http_server {

using namespace net::experimental::awaitable_operators;

namespace {

// ---------------------------------------------------------------- WebSocket loops

// Ends the socket so that a pending operation of the other half returns.
void cancel_socket(WsStream& ws) {
  error_code ec;
  beast::get_lowest_layer(ws).socket().cancel(ec);
}

// A read buffer that a large message grew past this is given back after it.
constexpr std::size_t kKeptReadBuffer = 64u << 10;

// The wake-up of a relay connection's writer: any thread may set it, the
// writer awaits it. The waking thread resumes a waiting writer itself when
// the writer's strand is free (a message leaves without being handed to
// another thread first); from inside that strand (the connection's own
// reader) the writer is posted, to run once the reader has returned.
// The reader's end wakes the writer for good (end()): the writer then stops
// once it has nothing more to take.
class RelayWake {
 public:
  using Strand = net::strand<net::io_context::executor_type>;

  explicit RelayWake(const net::any_io_executor& ex) : ex_(ex) {
    if (const Strand* strand = ex.target<Strand>()) strand_ = *strand;
  }

  void notify() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!waiting_) {
      pending_ = true;
      return;
    }
    auto resume = [h = std::move(waiting_)]() mutable { h->resume(); };
    lock.unlock();
    if (strand_ && !strand_->running_in_this_thread()) {
      net::dispatch(ex_, std::move(resume));
    } else {
      net::post(ex_, std::move(resume));
    }
  }
  void end() {
    ended_ = true;
    notify();
  }
  bool ended() const { return ended_; }

  // Returns at once when a wake-up came since the last wait.
  net::awaitable<void> wait() {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          struct Held final : Waiting {
            explicit Held(Handler h) : h(std::move(h)) {}
            void resume() override { std::move(h)(); }
            Handler h;
          };
          auto held = std::make_unique<Held>(std::move(handler));
          std::unique_lock<std::mutex> lock(mu_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            net::post(ex_, [held = std::move(held)]() mutable { held->resume(); });
            return;
          }
          waiting_ = std::move(held);
        },
        net::use_awaitable);
  }

 private:
  // The waiting writer's continuation; it runs on the writer's executor.
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void resume() = 0;
  };

  std::mutex mu_;
  bool pending_ = false;
  std::unique_ptr<Waiting> waiting_;
  net::any_io_executor ex_;
  std::atomic<bool> ended_{false};
  std::optional<Strand> strand_;
};

// A client's messages that arrived together wake the relay's connections
// once, when the last of them has been read, so that each connection sends
// them in one write; at the latest after this many.
constexpr std::size_t kHeldWakeups = 64;

// The wake-ups a relay reader holds back, let go when its socket has
// nothing more to read (see BatchingStream::on_read_wait), and when it ends.
class HeldWakeups {
 public:
  HeldWakeups(BroadcastHub<RelayText>& hub, BatchingStream& stream) : hub_(hub), stream_(stream) {
    stream_.on_read_wait([this] { release(); });
  }
  ~HeldWakeups() {
    stream_.on_read_wait(nullptr);
    release();
  }
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;

  void hold() {
    if (++held_ >= kHeldWakeups) release();
  }

 private:
  void release() {
    if (!held_) return;
    held_ = 0;
    hub_.wake();
  }
  BroadcastHub<RelayText>& hub_;
  BatchingStream& stream_;
  std::size_t held_ = 0;
};

// Ends the writer when the reader ends, however it ends.
struct EndsWriter {
  RelayWake& wake;
  ~EndsWriter() { wake.end(); }
};

net::awaitable<void> relay_reader(Shared& s, WsStream& ws, RelayWake& writer) {
  EndsWriter ends{writer};
  MessageBuffer buf;
  HeldWakeups wakeups(*s.h.relay, ws.next_layer());
  RelayClientIdentity identity;  // the server's word for who posted
  for (;;) {
    const error_code ec = co_await read_message(ws, buf, s.opt.partial_message_timeout);
    if (ec) break;
    const std::size_t size = buf.size();
    if (ws.got_text()) {
      const std::string_view text(static_cast<const char*>(buf.cdata().data()), size);
      if (accept_client_relay_message(text)) {
        if (auto vouched = vouched_client_relay_message(text, identity.next())) {
          s.h.relay->send(make_relay_text(*vouched), /*wake=*/false);
          wakeups.hold();
        }
      }
    }
    buf.consume(size);
    if (buf.capacity() > kKeptReadBuffer) {
      s.trim->released(buf.capacity() + size);
      buf.shrink_to_fit();
    }
  }
  cancel_socket(ws);
}

using RelayReceiver = BroadcastHub<RelayText>::Receiver;

// What a relay connection takes from the ring at once: a socket write's
// worth (a larger message is taken alone).
constexpr std::size_t kRelayTakenItems = 256;
constexpr std::size_t kRelayBatchBytes = 64u << 10;

// Moves a relay connection's messages from the ring to its socket. Any
// thread may run it: the thread that sent a message runs it for every
// connection (the subscription's waker), so that the message leaves in that
// thread's own socket writes, without a hand-over to each connection's
// writer; the writer runs it when it was woken, and waits for what a pump
// cannot do at once (a full socket, a write of the stream's own). All under
// the lock of the connection's frame queue, which keeps the messages in
// order whoever takes them.
class RelayPump {
 public:
  enum class State {
    Idle,     // nothing more to send
    Blocked,  // the socket is full: wait until it is writable
    Busy,     // a write of the WebSocket stream's own is under way
    End,      // fell behind the ring, the relay closed, or the connection failed
  };

  RelayPump(std::shared_ptr<FrameQueue> queue, std::unique_ptr<RelayReceiver> rx)
      : queue_(std::move(queue)), rx_(std::move(rx)) {}

  // Queues the replay ahead of everything live, and lets pumps write from now on.
  void start(std::vector<RelayText> replay) {
    std::lock_guard<std::mutex> lock(queue_->mutex());
    for (auto& text : replay) queue_->push_locked(std::move(text));
    started_ = true;
  }

  // Before the pump is shared: the subscription, to set its waker.
  RelayReceiver& receiver() { return *rx_; }

  // Bytes of large messages it sent go to `large_sent`.
  State pump(std::size_t& large_sent) {
    std::lock_guard<std::mutex> lock(queue_->mutex());
    const State state = pump_locked();
    large_sent += queue_->take_large_sent_locked();
    return state;
  }

  // The connection ends: no pump sends any more, and what only this
  // connection still had to take goes.
  void stop() {
    std::lock_guard<std::mutex> lock(queue_->mutex());
    ended_ = true;
    rx_.reset();
  }

 private:
  State pump_locked() {
    if (ended_) return State::End;
    if (!started_) return State::Idle;  // the writer pumps once the handshake and replay are out
    for (;;) {
      if (!queue_->empty_locked()) {
        switch (queue_->flush_now_locked()) {
          case FrameQueue::Flush::Done: break;
          case FrameQueue::Flush::Blocked: return State::Blocked;
          case FrameQueue::Flush::Busy: return State::Busy;
          case FrameQueue::Flush::Failed: ended_ = true; return State::End;
        }
      }
      taken_.clear();
      const auto r = rx_->try_recv_some(taken_, kRelayTakenItems, kRelayBatchBytes);
      if (r.status == RecvStatus::Timeout) return State::Idle;
      if (r.status != RecvStatus::Item) {
        ended_ = true;
        return State::End;
      }
      for (auto& text : taken_) queue_->push_locked(std::move(text));
      taken_.clear();
    }
  }

  std::shared_ptr<FrameQueue> queue_;
  std::unique_ptr<RelayReceiver> rx_;
  std::vector<RelayText> taken_;
  bool started_ = false;
  bool ended_ = false;
};

// Runs a pump, telling the heap of the large messages that left.
RelayPump::State pump_relay(HeapTrim& trim, RelayPump& pump) {
  std::size_t large = 0;
  const RelayPump::State state = pump.pump(large);
  if (large) trim.released(large);
  return state;
}

net::awaitable<void> relay_writer(Shared& s, WsStream& ws, RelayPump& pump, RelayWake& wake) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  for (;;) {
    const RelayPump::State state = pump_relay(*s.trim, pump);
    if (state == RelayPump::State::End || wake.ended()) break;
    if (state == RelayPump::State::Blocked) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) break;
    } else {
      co_await wake.wait();  // a new message, or the end of a write of the stream's own
    }
  }
  cancel_socket(ws);
}

// What a relay connection takes before its handshake is answered: its
// subscription first, then the replay (so a message sent in between is not
// lost; it may arrive twice, and receivers apply state idempotently). Once
// the client sees the handshake answer it misses nothing.
struct RelayStart {
  std::shared_ptr<RelayPump> pump;
  std::shared_ptr<RelayWake> wake;
  std::vector<RelayText> replay;
};

RelayStart relay_start(Shared& s, WsStream& ws, const net::any_io_executor& ex) {
  RelayStart r;
  r.pump = std::make_shared<RelayPump>(ws.next_layer().queue(), s.h.relay->subscribe(LagPolicy::End));
  r.wake = std::make_shared<RelayWake>(ex);
  // The sending thread sends to this client itself; the writer takes over
  // only what cannot leave at once.
  r.pump->receiver().set_waker([pump = std::weak_ptr<RelayPump>(r.pump), wake = r.wake, trim = s.trim] {
    const auto p = pump.lock();
    if (p && pump_relay(*trim, *p) != RelayPump::State::Idle) wake->notify();
  });
  r.replay = cached_relay_messages(*s.h.cache);
  return r;
}

net::awaitable<void> relay_connection(Shared& s, WsStream& ws, RelayStart start) {
  ws.next_layer().on_own_write_done([wake = start.wake] { wake->notify(); });
  start.pump->start(std::move(start.replay));
  co_await (relay_reader(s, ws, *start.wake) || relay_writer(s, ws, *start.pump, *start.wake));
  ws.next_layer().on_own_write_done(nullptr);
  // What only this connection still had to take goes with it.
  const std::size_t kept = s.h.relay->kept_bytes();
  start.pump->stop();
  const std::size_t left = s.h.relay->kept_bytes();
  if (kept > left) s.trim->released(kept - left);
}
// Pushes pictures, only the newest when several wait; ends after the
// silence time-out without a picture.
net::awaitable<void> frame_push_connection(Shared& s, WsStream& ws,
                                          std::unique_ptr<BroadcastHub<JpegFrame>::Receiver> rx) {
  auto sig = attach_signal<JpegFrame>(*rx, co_await net::this_coro::executor);
  ws.binary(true);
  for (;;) {
    auto r = rx->try_recv();
    if (r.status == RecvStatus::Item) {
      auto [ec, n] = co_await ws.async_write(net::buffer(**r.item), use_tuple);
      if (ec) co_return;
    } else if (r.status == RecvStatus::Closed) {
      co_return;
    } else if (r.status == RecvStatus::Timeout) {
      if (!co_await wait_for(*sig, s.opt.frame_silence)) co_return;
    }
  }
}

net::awaitable<void> audio_mix_connection(Shared& s, WsStream& ws, std::uint64_t generation) {
  MessageBuffer buf;
  for (;;) {
    const error_code ec = co_await read_message(ws, buf, s.opt.partial_message_timeout);
    if (ec) co_return;  // closed, failed, or idle past the time-out
    if (ws.got_binary() && s.h.audio_mix_generation->load() == generation) {
      const auto data = buf.cdata();
      if (auto packet = parse_audio_mix_packet({static_cast<const std::uint8_t*>(data.data()), data.size()}))
        push_audio_mix_packet(*s.h.mixer_slot, *packet);
    }
    buf.consume(buf.size());
  }
}

net::awaitable<void> camera_audio_reader(Shared& s, WsStream& ws) {
  MessageBuffer buf;
  for (;;) {
    const error_code ec = co_await read_message(ws, buf, s.opt.partial_message_timeout);
    if (ec) break;
    if (ws.got_binary()) {
      const auto data = buf.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      s.h.camera_audio->hub->send(std::make_shared<const std::vector<std::uint8_t>>(p, p + data.size()));
    }
    buf.consume(buf.size());
  }
  cancel_socket(ws);
}

net::awaitable<void> camera_audio_writer(WsStream& ws, BroadcastHub<CameraAudioRelay::Packet>::Receiver& rx,
                                         Signal& sig) {
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == RecvStatus::Item) {
      auto [ec, n] = co_await ws.async_write(net::buffer(**r.item), use_tuple);
      if (ec) break;
    } else if (r.status == RecvStatus::Timeout) {
      if (!co_await sig.wait()) break;
    } else if (r.status == RecvStatus::Closed) {
      break;
    }  // Lagged: the missed packets are gone; go on with the next
  }
  cancel_socket(ws);
}

net::awaitable<void> camera_audio_connection(Shared& s, WsStream& ws,
                                            std::unique_ptr<BroadcastHub<CameraAudioRelay::Packet>::Receiver> rx) {
  auto sig = attach_signal<CameraAudioRelay::Packet>(*rx, co_await net::this_coro::executor);
  ws.binary(true);
  co_await (camera_audio_reader(s, ws) || camera_audio_writer(ws, *rx, *sig));
}

}  // namespace

// ---------------------------------------------------------------- /camera/stream

net::awaitable<void> serve_camera_stream(Shared& s, beast::tcp_stream& stream, const Request& req) {
  auto rx = s.h.camera_frames->subscribe(LagPolicy::NewestOnly);
  auto sig = attach_signal<JpegFrame>(*rx, co_await net::this_coro::executor);

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "multipart/x-mixed-replace;boundary=zemloxframe");
  res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::connection, "keep-alive");
  if (auto origin = cors_origin(header(req, http::field::origin), host_of(req), s.port)) {
    res.set(http::field::access_control_allow_origin, *origin);
    res.set(http::field::vary, "Origin");
  }
  res.chunked(true);
  {
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec || req.method() == http::verb::head) co_return;
  }
  for (;;) {
    auto r = rx->try_recv();
    if (r.status == RecvStatus::Item) {
      const JpegFrame& jpeg = *r.item;
      const std::string head =
          "--zemloxframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) + "\r\n\r\n";
      static constexpr char crlf[] = "\r\n";
      const std::array<net::const_buffer, 3> part{net::buffer(head), net::buffer(*jpeg), net::buffer(crlf, 2)};
      auto [ec, n] = co_await net::async_write(stream, http::make_chunk(part), use_tuple);
      if (ec) co_return;
      continue;
    }
    if (r.status == RecvStatus::Lagged) continue;
    if (r.status == RecvStatus::Closed || !co_await wait_for(*sig, s.opt.frame_silence)) break;
  }
  co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
}

net::awaitable<void> run_websocket(Shared& s, beast::tcp_stream stream, Request req, Route route) {
  WsStream ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.keep_alive_pings = false;
  t.idle_timeout = route == Route::AudioMix ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   s.opt.audio_idle)
                                             : websocket::stream_base::none();
  ws.set_option(t);
  ws.auto_fragment(false);
  ws.read_message_max(route == Route::Ws ? kRelayMessageMax : kAudioMessageMax);
  // A new upload takes over before its handshake is answered, so that once
  // the client sees the answer no older connection feeds the mixer.
  // Likewise every subscription is taken before the answer.
  std::uint64_t generation = 0;
  RelayStart relay;
  std::unique_ptr<BroadcastHub<JpegFrame>::Receiver> frames;
  std::unique_ptr<BroadcastHub<CameraAudioRelay::Packet>::Receiver> audio;
  switch (route) {
    case Route::Ws: relay = relay_start(s, ws, co_await net::this_coro::executor); break;
    case Route::AudioMix: generation = s.h.audio_mix_generation->fetch_add(1) + 1; break;
    case Route::CameraWs: frames = s.h.camera_frames->subscribe(LagPolicy::NewestOnly); break;
    case Route::MasterWs: frames = s.h.master_frames->subscribe(LagPolicy::NewestOnly); break;
    case Route::CameraAudio: audio = s.h.camera_audio->hub->subscribe(LagPolicy::Skip); break;
    default: break;
  }
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return;
  switch (route) {
    case Route::Ws: {
      auto loop = relay_connection(s, ws, std::move(relay));
      co_await std::move(loop);
      break;
    }
    case Route::AudioMix: co_await audio_mix_connection(s, ws, generation); break;
    case Route::CameraWs:
    case Route::MasterWs: {
      auto loop = frame_push_connection(s, ws, std::move(frames));
      co_await std::move(loop);
      break;
    }
    case Route::CameraAudio: {
      auto loop = camera_audio_connection(s, ws, std::move(audio));
      co_await std::move(loop);
      break;
    }
    default: break;
  }
  error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace zx::http_server

#include "server/server.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "server/assets.hpp"
#include "server/assets_table.hpp"
#include "server/audio_packet.hpp"
#include "server/gate.hpp"
#include "server/media_access.hpp"
#include "server/pages.hpp"
#include "server/relay.hpp"
#include "server/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace zx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using WsStream = websocket::stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

// What every connection of one server can reach.
struct Shared {
  App* app = nullptr;
  ServerHandles h;
  ServerOptions opt;
  std::uint16_t port = 0;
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
net::awaitable<bool> wait_for(Signal& sig, std::chrono::milliseconds timeout) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(timeout);
  auto r = co_await (sig.wait() || timer.async_wait(use_tuple));
  co_return r.index() == 0 && std::get<0>(r);
}

template <typename T>
std::shared_ptr<Signal> attach_signal(typename BroadcastHub<T>::Receiver& rx, const net::any_io_executor& ex) {
  auto sig = std::make_shared<Signal>(ex);
  rx.set_waker([sig] { sig->notify(); });
  return sig;
}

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

// ---------------------------------------------------------------- routes

enum class Route { Ws, AudioMix, Media, Time, CameraStream, CameraWs, CameraAudio, MasterWs, Fallback };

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

bool is_websocket_route(Route r) {
  return r == Route::Ws || r == Route::AudioMix || r == Route::CameraWs || r == Route::CameraAudio ||
         r == Route::MasterWs;
}

std::optional<std::string_view> header(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view host_of(const Request& req) { return header(req, http::field::host).value_or(""); }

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
                                 std::string_view text = {}, bool keep_alive = true) {
  http::response<http::string_body> res{status, req.version()};
  if (!text.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  co_return co_await send(stream, res, req.method() == http::verb::head, keep_alive && req.keep_alive());
}

// The embedded pages, for every path no route takes.
net::awaitable<bool> serve_page(beast::tcp_stream& stream, const Request& req) {
  const std::string_view path = split_target(std::string_view(req.target().data(), req.target().size())).first;
  const Asset* asset = lookup_page(path.empty() ? "/" : path);
  if (!asset) co_return co_await send_status(stream, req, http::status::not_found);

  std::string_view mime = asset->mime;
  if (mime.starts_with("text/html")) {
    // A page found for a path with another extension (a missing script or
    // picture) is a 404, not the start page.
    const auto slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = segment.rfind('.');
    if (dot != std::string_view::npos) {
      std::string ext(segment.substr(dot + 1));
      for (char& c : ext) c = detail::ascii_lower(c);
      if (ext != "htm" && ext != "html") co_return co_await send_status(stream, req, http::status::not_found);
    }
  }
  for (const char c : mime) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && c != '\t') || b == 127) {
      mime = kOctetStream;
      break;
    }
  }
  http::response<http::span_body<const char>> res{http::status::ok, req.version()};
  res.set(http::field::content_type, mime);
  res.body() = {reinterpret_cast<const char*>(asset->data.data()), asset->data.size()};
  co_return co_await send(stream, res, req.method() == http::verb::head, req.keep_alive());
}

net::awaitable<bool> serve_time(beast::tcp_stream& stream, const Request& req) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::access_control_allow_origin, "*");
  res.body() = std::to_string(ms);
  co_return co_await send(stream, res, req.method() == http::verb::head, req.keep_alive());
}

// ---------------------------------------------------------------- /media

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

// nullopt: no usable Range header (serve the whole file). A range with
// `unsatisfiable` set: answer 416.
struct RangeResult {
  bool unsatisfiable = false;
  ByteRange range;
};
std::optional<RangeResult> parse_range(std::string_view value, std::uint64_t size) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  value = trim(value);
  if (!value.starts_with("bytes=")) return RangeResult{true, {}};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeResult{true, {}};  // several ranges
  value = trim(value);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeResult{true, {}};
  auto number = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  const std::string_view a = trim(value.substr(0, dash)), b = trim(value.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last) || last == 0 || size == 0) return RangeResult{true, {}};
    return RangeResult{false, {last >= size ? 0 : size - last, size - 1}};
  }
  if (!number(a, first)) return RangeResult{true, {}};
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else if (!number(b, last) || last < first) {
    return RangeResult{true, {}};
  }
  if (first >= size) return RangeResult{true, {}};
  if (last >= size) last = size - 1;
  return RangeResult{false, {first, last}};
}

struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

net::awaitable<bool> serve_media(Shared& s, beast::tcp_stream& stream, const Request& req) {
  const bool head = req.method() == http::verb::head;
  const std::string_view query = split_target(std::string_view(req.target().data(), req.target().size())).second;
  auto q = media_query_path(query);
  if (!q) co_return co_await send_status(stream, req, http::status::bad_request, q.error());
  const std::string wanted = media_second_decode(*q);

  namespace fs = std::filesystem;
  auto resolve = on_blocking(*s.app, [wanted]() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(wanted), ec);
    if (ec) return std::nullopt;
    return p;
  });
  const std::optional<fs::path> canonical = co_await std::move(resolve);
  if (!canonical) co_return co_await send_status(stream, req, http::status::not_found, "File not found");
  if (!is_media_path_allowed(*s.h.media, *canonical))
    co_return co_await send_status(stream, req, http::status::forbidden, "Access denied");

  auto open_file = on_blocking(*s.app, [p = *canonical]() -> std::shared_ptr<OpenedFile> {
    auto f = std::make_shared<OpenedFile>();
    f->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f->fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    f->size = static_cast<std::uint64_t>(st.st_size);
    f->mtime = st.st_mtime;
    return f;
  });
  const std::shared_ptr<OpenedFile> file = co_await std::move(open_file);
  if (!file) co_return co_await send_status(stream, req, http::status::not_found, "File not found");

  std::string_view mime = kOctetStream;
  if (const std::string name = canonical->filename().native(); is_valid_utf8(name)) mime = mime_for_path(name);

  http::response<http::empty_body> res{http::status::ok, req.version()};
  auto finish_headers = [&] {
    if (auto origin = cors_origin(header(req, http::field::origin), host_of(req), s.port)) {
      res.set(http::field::access_control_allow_origin, *origin);
      res.set(http::field::vary, "Origin");
    }
    res.set(http::field::access_control_expose_headers, "Content-Length, Content-Range, Accept-Ranges");
    res.set(http::field::access_control_allow_headers, "Range, Content-Type");
    res.keep_alive(req.keep_alive());
  };
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::last_modified, http_date(file->mtime));

  // Conditional requests (second precision, as Last-Modified carries).
  if (auto ims = header(req, http::field::if_modified_since)) {
    if (auto t = parse_http_date(*ims); t && file->mtime <= *t) {
      res.result(http::status::not_modified);
      finish_headers();
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      co_return !ec && req.keep_alive();
    }
  }
  if (auto ius = header(req, http::field::if_unmodified_since)) {
    if (auto t = parse_http_date(*ius); t && file->mtime > *t) {
      res.result(http::status::precondition_failed);
      res.content_length(0);
      finish_headers();
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      co_return !ec && req.keep_alive();
    }
  }

  std::uint64_t first = 0, count = file->size;
  if (auto range = header(req, http::field::range)) {
    if (auto r = parse_range(*range, file->size)) {
      if (r->unsatisfiable) {
        res.result(http::status::range_not_satisfiable);
        res.set(http::field::content_range, "bytes */" + std::to_string(file->size));
        res.content_length(0);
        finish_headers();
        error_code ec;
        std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
        co_return !ec && req.keep_alive();
      }
      first = r->range.first;
      count = r->range.last - r->range.first + 1;
      res.result(http::status::partial_content);
      res.set(http::field::content_range, "bytes " + std::to_string(r->range.first) + "-" +
                                              std::to_string(r->range.last) + "/" + std::to_string(file->size));
    }
  }
  res.set(http::field::content_type, mime);
  res.content_length(count);
  finish_headers();
  {
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec) co_return false;
  }
  if (head) co_return req.keep_alive();

  // Stream the file in pieces, reading on a blocking worker.
  constexpr std::size_t kPiece = 256 * 1024;
  auto buf = std::make_shared<std::vector<char>>(kPiece);
  std::uint64_t offset = first, left = count;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    auto read_piece = on_blocking(*s.app, [file, buf, want, offset]() {
      ssize_t n;
      do {
        n = ::pread(file->fd, buf->data(), want, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      return n;
    });
    const ssize_t got = co_await std::move(read_piece);
    if (got <= 0) co_return false;  // the file shrank or failed: the length cannot be kept
    auto [ec, n] = co_await net::async_write(stream, net::buffer(buf->data(), static_cast<std::size_t>(got)), use_tuple);
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  co_return req.keep_alive();
}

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

// ---------------------------------------------------------------- WebSocket loops

// Ends the socket so that a pending operation of the other half returns.
void cancel_socket(WsStream& ws) {
  error_code ec;
  beast::get_lowest_layer(ws).socket().cancel(ec);
}

net::awaitable<void> relay_reader(Shared& s, WsStream& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec) break;
    if (ws.got_text()) {
      std::string text = beast::buffers_to_string(buf.data());
      if (accept_client_relay_message(text)) s.h.relay->send(std::move(text));
    }
    buf.consume(buf.size());
  }
  cancel_socket(ws);
}

// Holds back partial TCP segments while more messages wait, so a burst
// leaves in few segments; released as soon as the queue is empty.
class Cork {
 public:
  explicit Cork(WsStream& ws) : fd_(beast::get_lowest_layer(ws).socket().native_handle()) {}
  ~Cork() { set(false); }
  void set(bool on) {
    if (on == on_) return;
    const int v = on ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    on_ = on;
  }

 private:
  int fd_;
  bool on_ = false;
};

net::awaitable<void> relay_writer(WsStream& ws, BroadcastHub<std::string>::Receiver& rx, Signal& sig) {
  Cork cork(ws);
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == RecvStatus::Item) {
      cork.set(rx.pending() > 0);
      auto [ec, n] = co_await ws.async_write(net::buffer(*r.item), use_tuple);
      if (ec) break;
      if (rx.pending() == 0) cork.set(false);
    } else if (r.status == RecvStatus::Timeout) {
      if (!co_await sig.wait()) break;
    } else {
      break;  // fell more than 1024 messages behind, or the relay closed
    }
  }
  cancel_socket(ws);
}

// What a relay connection takes before its handshake is answered: its
// subscription first, then the replay (so a message sent in between is not
// lost; it may arrive twice, and receivers apply state idempotently). Once
// the client sees the handshake answer it misses nothing.
struct RelayStart {
  std::unique_ptr<BroadcastHub<std::string>::Receiver> rx;
  std::shared_ptr<Signal> sig;
  std::vector<std::string> replay;
};

RelayStart relay_start(Shared& s, const net::any_io_executor& ex) {
  RelayStart r;
  r.rx = s.h.relay->subscribe(LagPolicy::End);
  r.sig = attach_signal<std::string>(*r.rx, ex);
  r.replay = cached_relay_messages(*s.h.cache);
  return r;
}

net::awaitable<void> relay_connection(Shared& s, WsStream& ws, RelayStart start) {
  ws.text(true);
  for (const std::string& m : start.replay) {
    auto [ec, n] = co_await ws.async_write(net::buffer(m), use_tuple);
    if (ec) co_return;
  }
  start.replay.clear();
  co_await (relay_reader(s, ws) || relay_writer(ws, *start.rx, *start.sig));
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
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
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
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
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
  // A new upload takes over before its handshake is answered, so that once
  // the client sees the answer no older connection feeds the mixer.
  // Likewise every subscription is taken before the answer.
  std::uint64_t generation = 0;
  RelayStart relay;
  std::unique_ptr<BroadcastHub<JpegFrame>::Receiver> frames;
  std::unique_ptr<BroadcastHub<CameraAudioRelay::Packet>::Receiver> audio;
  switch (route) {
    case Route::Ws: relay = relay_start(s, co_await net::this_coro::executor); break;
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

// ---------------------------------------------------------------- connections

net::awaitable<void> serve_connection(std::shared_ptr<Shared> s, tcp::socket socket) {
  std::optional<net::ip::address> peer;
  {
    error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = ep.address();
    socket.set_option(tcp::no_delay(true), ec);
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return;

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
        if (ec == http::error::body_limit) {
          http::response<http::empty_body> res{http::status::payload_too_large, parser.get().version()};
          co_await send(stream, res, false, false);
        }
        break;
      }
    }
    Request req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    const Route route = match_route(split_target(target).first);
    const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;

    bool keep = false;
    if (route == Route::Fallback) {
      keep = co_await serve_page(stream, req);
    } else if (!get_or_head) {
      http::response<http::empty_body> res{http::status::method_not_allowed, req.version()};
      res.set(http::field::allow, "GET,HEAD");
      keep = co_await send(stream, res, false, req.keep_alive());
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
    auto [ec, socket] = co_await acceptor->async_accept(net::make_strand(s->app->io()), use_tuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      net::steady_timer backoff(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    auto ex = socket.get_executor();
    net::co_spawn(ex, serve_connection(s, std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

Expected<std::shared_ptr<LocalServer>> start_local_server(App& app, const ServerHandles& handles,
                                                          const ServerOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->app = &app;
  shared->h = handles;
  shared->opt = options;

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
  acceptor->open(endpoint.protocol(), ec);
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

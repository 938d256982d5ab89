// The local server under careless and hostile clients on this machine: what a
// client that stops reading, stops half-way through a message, sends too
// much or opens too many connections can hold, over real sockets.
#include "server/clients.hpp"
#include "server/relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace zx;
using namespace zx::test;

TEST(RelayLimits, AReaderThatFallsBehindTheByteBoundIsEndedAndTheRingStaysWithinIt) {
  ServerFixture f;
  WsClient stalled;
  ASSERT_EQ(stalled.open(f.port(), "/ws"), 101);
  // 96 messages of 1 MiB: far fewer than the ring's 1024, far more bytes
  // than it keeps. The client reads nothing meanwhile.
  const std::string logo(1 << 20, 'x');
  const int sent = 96;
  for (int i = 0; i < sent; ++i)
    relay_publish(*f.h().cache, *f.h().relay, "score_channel_34", "\"" + std::to_string(i) + logo + "\"");
  EXPECT_LE(f.h().relay->kept_bytes(), WsBroadcast::kMaxBytes);

  int received = 0;
  while (stalled.read()) ++received;
  EXPECT_LT(received, sent);
  EXPECT_TRUE(ended_by_server(stalled.last_error())) << stalled.last_error().message();

  // A reader that keeps up gets everything.
  WsClient reader;
  ASSERT_EQ(reader.open(f.port(), "/ws"), 101);
  ASSERT_TRUE(reader.read());  // the replayed cache entry
  for (int i = 0; i < 8; ++i) {
    const std::string payload = "\"" + std::to_string(i) + logo + "\"";
    relay_publish(*f.h().cache, *f.h().relay, "score_channel_34", payload);
    EXPECT_EQ(reader.read(), relay_message_text("score_channel_34", payload));
  }
}

namespace {

long rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// A relay client that sends large messages as fast as the server takes
// them: whole frames written straight to its socket (a zero mask key leaves
// the payload as it is), while a thread of its own reads what the relay
// sends back, or leaves it unread.
class Flooder {
 public:
  Flooder(std::uint16_t port, bool reads) : reads_(reads) {
    WsClient c;
    EXPECT_EQ(c.open(port, "/ws"), 101);
    fd_ = c.stream().next_layer().release();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The drain waits as long as the relay takes: the client's receive
    // time-out would end it while a busy machine's relay is still working.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (reads) {
      drain_ = std::thread([this] {
        std::vector<char> buf(1 << 18);
        for (ssize_t n; (n = ::read(fd_, buf.data(), buf.size())) > 0;) got_ += static_cast<std::size_t>(n);
      });
    }
  }
  ~Flooder() {
    ::shutdown(fd_, SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
    ::close(fd_);
  }
  // Sends `count` messages of `size` bytes (a reading client keeps within
  // 16 MB of what came back, well inside the relay's byte bound); false
  // once the server has ended the connection.
  bool send(int count, std::size_t size) {
    const std::string text = R"({"channel":"media_channel","payload":")" + std::string(size, 'p') + "\"}";
    std::string head = {'\x81', static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((text.size() >> shift) & 0xFF));
    head.append(4, '\0');
    for (int i = 0; i < count; ++i) {
      if (reads_ && !echoed(std::chrono::seconds(120), 16u << 20)) return false;
      if (!write_all(head) || !write_all(text)) return false;
      sent_ += text.size() + 10;  // as the server frames it
    }
    return true;
  }
  // Waits until the relay has sent back everything sent (but `behind` bytes).
  bool echoed(std::chrono::seconds limit = std::chrono::seconds(60), std::size_t behind = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.load() + behind < sent_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  bool write_all(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  const bool reads_;
  int fd_ = -1;
  std::thread drain_;
  std::atomic<std::size_t> got_{0};
  std::size_t sent_ = 0;
};

// Polls until the resident size is at most `mib` (the heap is handed back
// after a short quiet); the last size seen.
long rss_settles_under(long mib) {
  long now = rss_mib();
  // Up to 30 s: on a busy machine the relay's threads finish their sends late.
  for (int i = 0; i < 600 && now > mib; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = rss_mib();
  }
  return now;
}

}  // namespace

TEST(RelayLimits, MemoryFollowsTheByteBoundAndGoesBackWhenLargeMessagesHaveGone) {
  ServerFixture f;
  const long start = rss_mib();
  ASSERT_GT(start, 0);
  // Rounds of one client sending 80 MB in messages of 2 MB (more than the
  // byte bound) and leaving: the even ones read what the relay sends back,
  // the odd ones read nothing (the relay ends them once they are its byte
  // bound behind). Kept buffers of the 160 messages would be 320 MB.
  for (int round = 0; round < 4; ++round) {
    const bool reads = round % 2 == 0;
    Flooder c(f.port(), reads);
    const bool all_sent = c.send(40, 2 << 20);
    if (reads) {
      EXPECT_TRUE(all_sent) << round;
      EXPECT_TRUE(c.echoed(std::chrono::seconds(120))) << round;
    }
  }
  // Nobody is left to take a message: the relay keeps none.
  for (int i = 0; i < 3000 && f.h().relay->receiver_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.h().relay->receiver_count(), 0u);
  EXPECT_EQ(f.h().relay->kept_bytes(), 0u);
  const long after_rounds = rss_settles_under(start + 100);
  EXPECT_LT(after_rounds, start + 100) << "started at " << start << " MiB";

  // 400 messages of 300 KB (120 MB) to a client that reads them: within
  // the byte bound and 100 MB more while it runs.
  {
    Flooder c(f.port(), true);
    ASSERT_TRUE(c.send(400, 300 << 10));
    ASSERT_TRUE(c.echoed(std::chrono::seconds(120)));
    EXPECT_LT(rss_mib(), after_rounds + static_cast<long>(WsBroadcast::kMaxBytes >> 20) + 100);
  }
  EXPECT_LT(rss_settles_under(start + 100), start + 100);
}

TEST(CameraAudioLimits, TheRingKeepsAtMostItsByteBound) {
  ServerFixture f;
  WsClient sender;
  ASSERT_EQ(sender.open(f.port(), "/camera/audio"), 101);
  // A listener that takes nothing: the ring keeps packets only for a listener.
  auto listener = f.h().camera_audio->hub->subscribe();
  const std::vector<std::uint8_t> big(900 * 1024, 7);
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(sender.send_binary(big));
  ASSERT_TRUE(sender.close());  // the server has read every packet
  EXPECT_LE(f.h().camera_audio->hub->kept_bytes(), CameraAudioRelay::kMaxBytes);
  EXPECT_GE(f.h().camera_audio->hub->kept_bytes(), big.size());
}

TEST(WebSocketLimits, MessagesOverTheRouteCapEndTheConnection) {
  ServerFixture f;
  struct Case {
    const char* path;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {
      {"/ws", 7u << 20, true},
      {"/ws", 9u << 20, false},
      {"/camera/audio", 900u << 10, true},
      {"/camera/audio", 2u << 20, false},
      {"/audio-mix", 2u << 20, false},
  };
  for (const auto& c : cases) {
    WsClient client;
    ASSERT_EQ(client.open(f.port(), c.path), 101) << c.path;
    if (std::string_view(c.path) == "/ws") {
      const std::string text = R"({"channel":"media_channel","payload":")" + std::string(c.size, 'a') + "\"}";
      client.send_text(text);
    } else {
      client.send_binary(std::vector<std::uint8_t>(c.size, 1));
    }
    if (c.fits) {
      auto echo = client.read();  // both routes send a client's message back to it
      ASSERT_TRUE(echo) << c.path << " " << c.size;
      EXPECT_GE(echo->size(), c.size);
    } else {
      while (client.read()) {
      }
      EXPECT_TRUE(ended_by_server(client.last_error())) << c.path << " " << c.size;
    }
  }
}

TEST(WebSocketLimits, AMessageLeftUnfinishedEndsTheConnectionButIdlingBetweenMessagesDoesNot) {
  ServerOptions opt;
  opt.partial_message_timeout = std::chrono::milliseconds(300);
  ServerFixture f(opt);
  for (const char* path : {"/ws", "/camera/audio", "/audio-mix"}) {
    WsClient c;
    ASSERT_EQ(c.open(f.port(), path), 101) << path;
    auto& ws = c.stream();
    ws.binary(true);
    beast::error_code ec;
    const std::vector<std::uint8_t> part(256 * 1024, 1);
    ws.write_some(false, net::buffer(part), ec);  // the first fragment, and no more
    ASSERT_FALSE(ec) << path;
    EXPECT_FALSE(c.read()) << path;
    EXPECT_TRUE(ended_by_server(c.last_error())) << path << ": " << c.last_error().message();
  }
  // A relay client quiet for longer than that is still served.
  WsClient quiet;
  ASSERT_EQ(quiet.open(f.port(), "/ws"), 101);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // (a text payload: the relay passes it byte for byte, where an object
  // would carry the connection's identity)
  const std::string m = R"({"channel":"media_channel","payload":"ping"})";
  ASSERT_TRUE(quiet.send_text(m));
  EXPECT_EQ(quiet.read(), m);
}

TEST(ConnectionLimits, ASilentConnectionIsClosedAfterTheHeaderTimeout) {
  ServerOptions opt;
  opt.header_timeout = std::chrono::milliseconds(300);
  ServerFixture f(opt);
  net::io_context io;
  {
    auto s = connect_tcp(io, f.port());
    EXPECT_TRUE(ended_by_server(read_until_end(s)));
  }
  {
    // Half a header, then nothing.
    auto s = connect_tcp(io, f.port());
    net::write(s, net::buffer(std::string("GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    EXPECT_TRUE(ended_by_server(read_until_end(s)));
  }
  {
    // Kept alive after an answer: the next header is timed too.
    auto s = connect_tcp(io, f.port());
    EXPECT_EQ(http_on(s, "GET", "/time").status, 200);
    EXPECT_TRUE(ended_by_server(read_until_end(s)));
  }
}

TEST(ConnectionLimits, ConnectionsOverTheCapAreClosedAtOnceAndTheirPlaceComesBack) {
  ServerOptions opt;
  opt.max_connections = 4;
  opt.loopback_reserve = 2;
  ServerFixture f(opt);
  net::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_tcp(io, f.port()));
  // Let the server take the four before the fifth arrives.
  ASSERT_EQ(http_on(held[0], "GET", "/time").status, 200);
  {
    auto over = connect_tcp(io, f.port(), "127.0.0.1", 5);
    const auto r = http_on(over, "GET", "/time");
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.error, "");
  }
  // The held ones are still served.
  EXPECT_EQ(http_on(held[3], "GET", "/time").status, 200);
  // Closing one gives its place back.
  held.pop_back();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    auto s = connect_tcp(io, f.port(), "127.0.0.1", 5);
    status = http_on(s, "GET", "/time").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST(MalformedRequests, AreAnsweredWithTheirStatus) {
  ServerFixture f;
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /time HTTP/9.x\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Field: x\r\n\r\n", 400},
      {"GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(12 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12x\r\n\r\n", 400},
  };
  net::io_context io;
  for (const auto& [request, status] : cases) {
    auto s = connect_tcp(io, f.port());
    net::write(s, net::buffer(request));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << request.substr(0, 40) << ": " << ec.message();
    EXPECT_EQ(res.result_int(), status) << request.substr(0, 40);
  }
}

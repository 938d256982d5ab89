// Relay benchmark: N WebSocket clients on loopback (N = 1, 10, 50) receive
// what a publisher sends through the relay the way ws_broadcast does.
// Prints delivered messages per second, the fan-out latency p50/p99 at
// 1,000 published messages per second, and the process memory while one
// client stops reading; the same for a minimal broadcast server written
// with the npm `ws` package (bench/relay_peer.mjs), measured in the same run.
//
//   relay_bench [messages-per-throughput-run]
#include "core/app.hpp"
#include "app/startup.hpp"
#include "server/relay.hpp"
#include "server/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPad(120, 'x');

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long rss_kb(pid_t pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A server under test.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string name() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::string path() const = 0;
  virtual void publish(int n) = 0;
  virtual long rss() = 0;  // kB of the process that runs the server
};

class OurServer final : public Target {
 public:
  OurServer() {
    char tmpl[] = "/tmp/zemlox-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    zx::AppPaths paths{dir_ + "/data", dir_ + "/cache", dir_};
    app_ = std::make_unique<zx::App>(std::make_shared<zx::QueueMainThread>(), paths);
    handles_ = zx::create_and_register_states(app_->states());
    zx::ServerOptions opt;
    opt.port = 0;
    opt.address = "127.0.0.1";
    server_ = zx::start_local_server(*app_, handles_, opt).value_or(nullptr);
    if (!server_) throw std::runtime_error("server did not start");
  }
  ~OurServer() override {
    server_->stop();
    app_->shutdown();
    std::filesystem::remove_all(dir_);
  }
  std::string name() const override { return "zemlox (Beast)"; }
  std::uint16_t port() const override { return server_->port(); }
  std::string path() const override { return "/ws"; }
  void publish(int n) override {
    for (int i = 0; i < n; ++i) {
      const std::string payload = "{\"seq\":" + std::to_string(seq_++) + ",\"ts\":" + std::to_string(now_ns()) +
                                  ",\"pad\":\"" + kPad + "\"}";
      zx::relay_publish(*handles_.cache, *handles_.relay, "score_channel_34", payload);
    }
  }
  long rss() override { return rss_kb(0); }

 private:
  std::string dir_;
  std::unique_ptr<zx::App> app_;
  zx::ServerHandles handles_;
  std::shared_ptr<zx::LocalServer> server_;
  std::uint64_t seq_ = 0;
};

class NodePeer final : public Target {
 public:
  explicit NodePeer(const std::string& script) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("peer did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    control_.emplace(io_);
    auto ep = tcp::endpoint(net::ip::make_address("127.0.0.1"), port_);
    beast::get_lowest_layer(*control_).connect(ep);
    control_->handshake("127.0.0.1", "/control");
  }
  ~NodePeer() override {
    beast::error_code ec;
    control_->close(websocket::close_code::normal, ec);
    ::close(stdin_);  // the peer exits when its input ends
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string name() const override { return "npm ws peer"; }
  std::uint16_t port() const override { return port_; }
  std::string path() const override { return "/"; }
  void publish(int n) override { control_->write(net::buffer("pub " + std::to_string(n))); }
  long rss() override { return rss_kb(pid_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> control_;
};

// One receiving client; its reads run on the clients' io_context.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(net::io_context& io) : ws_(io) {}
  void connect(std::uint16_t port, const std::string& path) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  void start() { read(); }
  void close() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> record{false};
  std::vector<std::int64_t> latencies;  // only touched by this client's read handler, and after a run

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->record.load(std::memory_order_relaxed)) {
        const auto t = now_ns();
        const std::string_view text(static_cast<const char*>(self->buf_.cdata().data()), self->buf_.size());
        const auto p = text.find("\"ts\":");
        if (p != std::string_view::npos) self->latencies.push_back(t - std::atoll(text.data() + p + 5));
      }
      self->buf_.consume(self->buf_.size());
      self->received.fetch_add(1, std::memory_order_release);
      self->read();
    });
  }
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

class Clients {
 public:
  Clients() : work_(io_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Clients() {
    for (auto& c : list_) c->close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void add(Target& t, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Client>(io_);
      c->connect(t.port(), t.path());
      c->start();
      list_.push_back(c);
    }
  }
  // A client that completes the handshake and then never reads.
  void add_stalled(Target& t) {
    stalled_.emplace_back(io_);
    auto& s = stalled_.back();
    s.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), t.port()));
    s.handshake("127.0.0.1:" + std::to_string(t.port()), t.path());
  }
  std::uint64_t min_received() const {
    std::uint64_t m = UINT64_MAX;
    for (const auto& c : list_) m = std::min(m, c->received.load(std::memory_order_acquire));
    return list_.empty() ? 0 : m;
  }
  void reset() {
    for (auto& c : list_) {
      c->received = 0;
      c->latencies.clear();
    }
  }
  void set_record(bool on) {
    for (auto& c : list_) c->record = on;
  }
  std::vector<std::int64_t> latencies() const {
    std::vector<std::int64_t> all;
    for (const auto& c : list_) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
    return all;
  }
  std::size_t size() const { return list_.size(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Client>> list_;
  std::deque<websocket::stream<tcp::socket>> stalled_;
};

bool wait_received(const Clients& c, std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + limit;
  while (c.min_received() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Publishes `total` messages in batches, never more than `window` ahead of
// the slowest client. Returns delivered messages per second (0 when the
// clients did not get everything in time).
double throughput(Target& t, Clients& c, std::uint64_t total, std::uint64_t window = 512) {
  c.reset();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    const int batch = static_cast<int>(std::min<std::uint64_t>(128, total - sent));
    t.publish(batch);
    sent += batch;
    if (!wait_received(c, sent > window ? sent - window : 0)) return 0;
  }
  if (!wait_received(c, total)) return 0;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) * static_cast<double>(c.size()) / secs;
}

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  bool complete = false;
};

Latency latency(Target& t, Clients& c, int rate, int count) {
  c.reset();
  c.set_record(true);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    t.publish(1);
  }
  Latency out;
  out.complete = wait_received(c, static_cast<std::uint64_t>(count));
  c.set_record(false);
  auto all = c.latencies();
  if (all.empty()) return out;
  std::sort(all.begin(), all.end());
  out.p50_ms = all[all.size() / 2] / 1e6;
  out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e6;
  return out;
}

struct Row {
  std::string server;
  int clients;
  double per_second;
  Latency lat;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t messages = argc > 1 ? std::stoull(argv[1]) : 20000;
  const std::string peer_script = std::string(ZEMLOX_SOURCE_DIR) + "/bench/relay_peer.mjs";
  std::vector<Row> rows;

  auto run_target = [&](Target& t) {
    for (int n : {1, 10, 50}) {
      Clients c;
      c.add(t, n);
      throughput(t, c, std::min<std::uint64_t>(messages, 2000));  // warm-up
      Row r{t.name(), n, throughput(t, c, messages), latency(t, c, 1000, 2000)};
      rows.push_back(r);
      std::printf("%-16s N=%-3d delivered %10.0f msg/s   p50 %6.3f ms   p99 %6.3f ms%s\n", r.server.c_str(), n,
                  r.per_second, r.lat.p50_ms, r.lat.p99_ms, r.lat.complete ? "" : "   (incomplete)");
      std::fflush(stdout);
    }
  };

  auto memory = [&](Target& t) {
    Clients c;
    c.add(t, 10);
    const double free_rate = throughput(t, c, messages);
    c.add_stalled(t);
    std::printf("%-16s one client stops reading; 10 others keep receiving:\n", t.name().c_str());
    std::printf("    RSS before: %ld kB\n", t.rss());
    double slowed = 0;
    for (int round = 1; round <= 4; ++round) {
      slowed = throughput(t, c, 50000);
      std::printf("    after %3d k more messages: RSS %ld kB, others at %.0f msg/s (%.0f without the stalled client)\n",
                  round * 50, t.rss(), slowed, free_rate);
    }
    std::fflush(stdout);
  };

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("relay benchmark: %llu messages per throughput run, latency at 1000 msg/s; %u cores, load %s\n",
              static_cast<unsigned long long>(messages), std::thread::hardware_concurrency(), load.c_str());
  {
    OurServer ours;
    run_target(ours);
    memory(ours);
  }
  try {
    NodePeer peer(peer_script);
    run_target(peer);
    memory(peer);
  } catch (const std::exception& e) {
    std::printf("npm ws peer: not run (%s)\n", e.what());
  }

  std::printf("\nsummary (delivered msg/s; ratio zemlox / peer):\n");
  for (int n : {1, 10, 50}) {
    double ours = 0, peer = 0;
    for (const auto& r : rows) {
      if (r.clients != n) continue;
      (r.server == "npm ws peer" ? peer : ours) = r.per_second;
    }
    std::printf("  N=%-3d zemlox %10.0f   peer %10.0f   ratio %.2f\n", n, ours, peer, peer > 0 ? ours / peer : 0.0);
  }
  return 0;
}

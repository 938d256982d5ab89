// Relay benchmark: our /ws relay against a minimal relay written with the npm
// `ws` package (bench/relay_peer.mjs), each server in a process of its own,
// measured in the same run with the same clients.
//
// Both servers do the same work: a publishing client sends relay messages
// ({"channel":"score_channel_34","payload":{...}}); the server checks each
// (JSON object, a relayed channel, a payload), gives its payload the identity
// of the publisher's connection (`_from`) and sends it to every connected
// client, the publisher included. Latency is stamped by the
// publishing client when it sends (a monotonic clock shared with the
// receiving clients, all in this process), so both servers' whole path from
// socket to socket is counted. Memory is the resident size of the server's
// own process.
//
// Figures, per client count N = 1, 10, 50: delivered messages per second
// (the publisher keeps at most 512 messages ahead of the slowest client)
// with the server's CPU per delivered message, and latency p50/p99 at 1,000
// published messages per second. Then memory: a client that stops reading
// while 10 others read 200,000 messages; eight rounds of one client sending
// 68 messages of 2 MB and leaving; 1,100 messages of 300 KB. Each run starts
// fresh servers; the figures are given as min / median / max over the runs.
//
// Both servers run side by side, each with clients of its own, and are
// measured one after the other; latency is taken in turns of 100 messages
// (one server, then the other), so that both meet the same neighbours on a
// shared machine.
//
// Started pinned (taskset), the servers run on the given cores and the
// clients on the others, so the clients' work is in neither server's figure.
//
//   taskset -c 0,1 relay_bench [--runs R] [--clients N] [messages-per-throughput-run]
#include "bench_support.hpp"

#include "app/startup.hpp"
#include "core/app.hpp"
#include "server/server.hpp"
#include "server/states.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
constexpr long kMiB = 1024;  // in kB

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

// ---------------------------------------------------------------- our server, as its own process

int serve() {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/zemlox-relay-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    zx::AppPaths paths{dir + "/data", dir + "/cache", dir};
    zx::App app(std::make_shared<zx::QueueMainThread>(), paths);
    const zx::ServerHandles handles = zx::create_and_register_states(app.states());
    zx::ServerOptions opt;
    opt.port = 0;
    opt.address = "127.0.0.1";
    auto server = zx::start_local_server(app, handles, opt).value_or(nullptr);
    if (!server) return 1;
    std::printf("PORT %u\n", server->port());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    server->stop();
    app.shutdown();
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// A server under test: a child process that prints "PORT <n>" when it
// listens and ends when its standard input closes.
// The cores the servers run on (the bench's own when it started).
cpu_set_t g_server_cores;

class Server {
 public:
  Server(std::string name, std::string path, std::vector<std::string> argv)
      : name_(std::move(name)), path_(std::move(path)) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::sched_setaffinity(0, sizeof g_server_cores, &g_server_cores);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      ::close(stdin_);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error(name_ + " did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~Server() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  std::uint16_t port() const { return port_; }
  long rss_kb() const { return status_kb(pid_, "VmRSS"); }
  double cpu() const { return bench::pid_cpu(pid_); }

 private:
  std::string name_, path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------- clients

// Client frames carry a mask; a zero key leaves the payload as it is, so a
// frame is built without touching its bytes.
void append_frame(std::string& out, std::string_view payload) {
  const std::uint64_t n = payload.size();
  out.push_back('\x81');
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(4, '\0');
  out.append(payload);
}

std::string relay_message(std::uint64_t seq, std::int64_t ts, std::string_view pad) {
  std::string m = "{\"channel\":\"score_channel_34\",\"payload\":{\"seq\":";
  m += std::to_string(seq);
  m += ",\"ts\":";
  m += std::to_string(ts);
  m += ",\"pad\":\"";
  m += pad;
  m += "\"}}";
  return m;
}

// The publishing client: writes whole frames straight to its socket (one
// write per message, or one per batch) and drains what the server sends it
// back on a thread of its own.
class Publisher {
 public:
  explicit Publisher(const Server& s) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(s.port()), s.path());
    fd_ = ws.next_layer().release();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    drain_ = std::thread([this] {
      std::vector<char> buf(1 << 18);
      for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        count_frames(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(n));
        drained_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      }
    });
  }
  // Whole messages the server sent back so far (server frames: unmasked, unfragmented).
  std::uint64_t echoes() const { return echoes_.load(std::memory_order_acquire); }
  ~Publisher() { close(); }
  bool write(const std::string& frames) {
    std::size_t done = 0;
    while (done < frames.size()) {
      const ssize_t n = ::send(fd_, frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends one message stamped now.
  bool publish_now() {
    std::string frame;
    append_frame(frame, relay_message(seq_++, now_ns(), kPad));
    return write(frame);
  }
  bool publish_batch(int n) {
    std::string frames;
    for (int i = 0; i < n; ++i) append_frame(frames, relay_message(seq_++, now_ns(), kPad));
    return write(frames);
  }
  std::uint64_t drained() const { return drained_.load(std::memory_order_relaxed); }
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    drain_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Walks the frame headers of what arrives; only the drain thread calls it.
  void count_frames(const unsigned char* p, std::size_t n) {
    while (n) {
      if (skip_) {
        const std::uint64_t k = std::min<std::uint64_t>(skip_, n);
        skip_ -= k;
        p += k;
        n -= static_cast<std::size_t>(k);
        if (!skip_) echoes_.fetch_add(1, std::memory_order_release);
        continue;
      }
      head_.push_back(*p++);
      --n;
      const std::size_t len7 = head_.size() >= 2 ? (head_[1] & 0x7F) : 0;
      const std::size_t need = head_.size() < 2 ? 2 : len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (head_.size() < need) continue;
      std::uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        for (std::size_t i = 2; i < need; ++i) len = len << 8 | head_[i];
      }
      head_.clear();
      if (len) {
        skip_ = len;
      } else {
        echoes_.fetch_add(1, std::memory_order_release);
      }
    }
  }

  int fd_ = -1;
  std::thread drain_;
  std::atomic<std::uint64_t> drained_{0};
  std::atomic<std::uint64_t> echoes_{0};
  std::vector<unsigned char> head_;
  std::uint64_t skip_ = 0;
  std::uint64_t seq_ = 0;
};

// One receiving client; its reads run on the clients' io_context.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(net::io_context& io) : ws_(io) {}
  void connect(const Server& s) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(s.port()), s.path());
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
    for (auto& s : stalled_) {
      beast::error_code ec;
      s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void add(const Server& s, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Client>(io_);
      c->connect(s);
      c->start();
      list_.push_back(c);
    }
  }
  // A client that completes the handshake and then never reads.
  void add_stalled(const Server& s) {
    stalled_.emplace_back(io_);
    auto& ws = stalled_.back();
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
    ws.handshake("127.0.0.1:" + std::to_string(s.port()), s.path());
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

template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool wait_received(const Clients& c, std::uint64_t n) {
  return wait_until([&] { return c.min_received() >= n; });
}

// ---------------------------------------------------------------- measurements

// Publishes `total` messages in batches of 128, never more than `window`
// ahead of the slowest client. Delivered messages per second (0 when the
// clients did not get everything in time), and the server's CPU seconds.
struct Throughput {
  double per_second = 0;
  double cpu_us_per_delivery = 0;
};

// The publisher counts as a client too: it is sent every message back.
bool wait_received(const Clients& c, const Publisher& p, std::uint64_t base, std::uint64_t n) {
  return wait_until([&] { return c.min_received() >= n && p.echoes() >= base + n; });
}

Throughput throughput(const Server& s, Publisher& p, Clients& c, std::uint64_t total,
                      std::uint64_t window = 512) {
  c.reset();
  const std::uint64_t base = p.echoes();
  const double cpu0 = s.cpu();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    const int batch = static_cast<int>(std::min<std::uint64_t>(128, total - sent));
    if (!p.publish_batch(batch)) return {};
    sent += batch;
    if (!wait_received(c, p, base, sent > window ? sent - window : 0)) return {};
  }
  if (!wait_received(c, p, base, total)) return {};
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double delivered = static_cast<double>(total) * static_cast<double>(c.size());
  return {delivered / secs, (s.cpu() - cpu0) * 1e6 / delivered};
}

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  bool complete = false;
};

// One server's clients and publisher for one client count.
struct Side {
  Clients clients;
  std::unique_ptr<Publisher> publisher;
  bool complete = true;
};

// Latency at `rate` messages per second, `count` messages to each server,
// taken in turns of `block` messages (one server, then the other), so that
// both servers meet the same load of the machine: what else runs on the
// shared cores changes over seconds, and a server measured half a minute
// after the other would meet other neighbours.
std::vector<Latency> latency(std::vector<Side*> sides, int rate, int count, int block = 100) {
  for (Side* side : sides) {
    side->clients.reset();
    side->clients.set_record(true);
    side->complete = true;
  }
  for (int done = 0; done < count; done += block) {
    const int n = std::min(block, count - done);
    for (Side* side : sides) {
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        if (!side->publisher->publish_now()) break;
      }
      side->complete = wait_received(side->clients, static_cast<std::uint64_t>(done + n)) && side->complete;
      // The next turn starts one message interval after this one's last.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / rate));
    }
  }
  std::vector<Latency> out;
  for (Side* side : sides) {
    side->clients.set_record(false);
    Latency l;
    l.complete = side->complete;
    auto all = side->clients.latencies();
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      l.p50_ms = all[all.size() / 2] / 1e6;
      l.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e6;
    }
    out.push_back(l);
  }
  return out;
}

// One client sends `count` messages of `size` bytes (never more than 32 MB
// ahead of what came back to it), waits until the server has sent them all
// back to it, and leaves.
bool big_round(const Server& s, int count, std::size_t size) {
  constexpr std::uint64_t kAhead = 32u << 20;
  Publisher p(s);
  const std::string pad(size, 'x');
  std::uint64_t expect = 0;
  for (int i = 0; i < count; ++i) {
    std::string frame;
    append_frame(frame, relay_message(static_cast<std::uint64_t>(i), now_ns(), pad));
    if (expect > kAhead && !wait_until([&] { return p.drained() + kAhead >= expect; })) return false;
    expect += frame.size() - 4;  // the server's frames carry no mask key
    if (!p.write(frame)) return false;
  }
  return wait_until([&] { return p.drained() >= expect; });
}

void quiet(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// ---------------------------------------------------------------- one run of one server

using Figures = std::map<std::string, double>;  // figure name -> value

// The client counts measured, and whether the memory part runs.
std::vector<int> g_counts = {1, 10, 50};
bool g_memory = true;

// Throughput and latency of every server (all of them running, each with
// clients of its own), for each client count.
void run_servers(const std::vector<Server*>& servers, std::uint64_t messages, const std::vector<Figures*>& f) {
  quiet(std::chrono::milliseconds(300));
  for (std::size_t i = 0; i < servers.size(); ++i) (*f[i])["rss.idle"] = static_cast<double>(servers[i]->rss_kb()) / kMiB;
  for (int n : g_counts) {
    std::vector<std::unique_ptr<Side>> sides;
    std::vector<Side*> all;
    for (Server* s : servers) {
      sides.push_back(std::make_unique<Side>());
      sides.back()->clients.add(*s, n);
      sides.back()->publisher = std::make_unique<Publisher>(*s);
      all.push_back(sides.back().get());
    }
    std::vector<Throughput> t;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Side& side = *sides[i];
      throughput(*servers[i], *side.publisher, side.clients, std::min<std::uint64_t>(messages, 2000));  // warm-up
      t.push_back(throughput(*servers[i], *side.publisher, side.clients, messages));
    }
    const std::vector<Latency> l = latency(all, 1000, 2000);
    const std::string at = "N=" + std::to_string(n);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Figures& fi = *f[i];
      fi[at + ".msg_per_s"] = t[i].per_second;
      fi[at + ".cpu_us"] = t[i].cpu_us_per_delivery;
      fi[at + ".p50_ms"] = l[i].p50_ms;
      fi[at + ".p99_ms"] = l[i].complete ? l[i].p99_ms : -1;
      std::printf("  %-14s %s  delivered %9.0f msg/s (%.2f us CPU each)   p50 %6.3f ms   p99 %6.3f ms%s\n",
                  servers[i]->name().c_str(), at.c_str(), t[i].per_second, t[i].cpu_us_per_delivery, l[i].p50_ms,
                  l[i].p99_ms, l[i].complete ? "" : "  (incomplete)");
    }
    std::fflush(stdout);
  }
  for (std::size_t i = 0; i < servers.size(); ++i)
    (*f[i])["rss.after_runs"] = static_cast<double>(servers[i]->rss_kb()) / kMiB;
}

// Memory of one server under a stalled reader and large messages.
void run_memory(Server& s, Figures& f) {
  {
    // One client stops reading while ten others go on.
    Clients c;
    c.add(s, 10);
    Publisher p(s);
    c.add_stalled(s);
    for (int round = 0; round < 4; ++round) throughput(s, p, c, 50000);
    f["rss.stalled_reader"] = static_cast<double>(s.rss_kb()) / kMiB;
  }

  // Big messages: eight clients in turn each send 68 x 2 MB and leave.
  quiet(std::chrono::seconds(1));
  const double before_big = static_cast<double>(s.rss_kb()) / kMiB;
  double peak = before_big;
  bool ok = true;
  for (int round = 0; round < 8; ++round) {
    ok = big_round(s, 68, 2 << 20) && ok;
    peak = std::max(peak, static_cast<double>(s.rss_kb()) / kMiB);
  }
  quiet(std::chrono::seconds(1));
  f["big.before"] = before_big;
  f["big.peak"] = peak;
  f["big.after_1s"] = static_cast<double>(s.rss_kb()) / kMiB;
  f["big.growth"] = f["big.after_1s"] - before_big;
  // 1,100 messages of 300 KB from one client.
  const double before_mid = f["big.after_1s"];
  ok = big_round(s, 1100, 300 * 1024) && ok;
  f["mid.growth"] = static_cast<double>(s.rss_kb()) / kMiB - before_mid;
  quiet(std::chrono::seconds(1));
  f["mid.growth_after_1s"] = static_cast<double>(s.rss_kb()) / kMiB - before_mid;
  if (!ok) std::printf("  %-14s big messages: not every message came back\n", s.name().c_str());
  std::printf("  %-14s RSS MiB: idle %.0f, after the runs %.0f, stalled reader %.0f; 8 x 136 MB: %.0f -> peak %.0f -> "
              "%.0f after 1 s; 1100 x 300 KB: +%.0f (+%.0f after 1 s)\n",
              s.name().c_str(), f["rss.idle"], f["rss.after_runs"], f["rss.stalled_reader"], before_big, peak,
              f["big.after_1s"], f["mid.growth"], f["mid.growth_after_1s"]);
  std::fflush(stdout);
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  ::signal(SIGPIPE, SIG_IGN);
  int runs = 3;
  std::uint64_t messages = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {  // one count only, without the memory part (profiling)
      g_counts = {std::max(1, std::atoi(argv[++i]))};
      g_memory = false;
    } else {
      messages = std::stoull(a);
    }
  }
  const std::string peer_script = std::string(ZEMLOX_SOURCE_DIR) + "/bench/relay_peer.mjs";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  // Pinned: the servers keep the given cores, the clients take the others.
  CPU_ZERO(&g_server_cores);
  ::sched_getaffinity(0, sizeof g_server_cores, &g_server_cores);
  cpu_set_t clients;
  CPU_ZERO(&clients);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 0; c < online && c < CPU_SETSIZE; ++c)
    if (!CPU_ISSET(c, &g_server_cores)) CPU_SET(c, &clients);
  auto list = [&](const cpu_set_t& set) {
    std::string out;
    for (long c = 0; c < online && c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
  };
  std::string where = "servers and clients on cores " + list(g_server_cores) + " (not pinned)";
  if (CPU_COUNT(&clients) > 0 && ::sched_setaffinity(0, sizeof clients, &clients) == 0)
    where = "servers on cores " + list(g_server_cores) + ", clients on cores " + list(clients);
  std::printf("relay benchmark: %d runs, %llu messages per throughput run, latency at 1000 msg/s; %s; load %s\n",
              runs, static_cast<unsigned long long>(messages), where.c_str(), load.c_str());

  std::vector<Figures> ours(runs), peer(runs);
  bool peer_ran = false;
  for (int r = 0; r < runs; ++r) {
    std::printf("run %d\n", r + 1);
    Server zemlox("zemlox (Beast)", "/ws", {self, "--serve"});
    std::unique_ptr<Server> other;
    try {
      other = std::make_unique<Server>("npm ws peer", "/", std::vector<std::string>{"node", peer_script});
      peer_ran = true;
    } catch (const std::exception& e) {
      std::printf("  npm ws peer: not run (%s)\n", e.what());
    }
    std::vector<Server*> servers{&zemlox};
    std::vector<Figures*> figures{&ours[r]};
    if (other) {
      servers.push_back(other.get());
      figures.push_back(&peer[r]);
    }
    run_servers(servers, messages, figures);
    if (!g_memory) continue;
    for (std::size_t i = 0; i < servers.size(); ++i) run_memory(*servers[i], *figures[i]);
  }

  auto figure = [&](const std::vector<Figures>& all, const std::string& name) {
    std::vector<double> v;
    for (const auto& f : all)
      if (auto it = f.find(name); it != f.end()) v.push_back(it->second);
    return spread(v);
  };
  auto line = [&](const char* label, const std::string& name, const char* unit, bool ratio) {
    const Spread a = figure(ours, name), b = figure(peer, name);
    std::printf("  %-24s zemlox %9.3f /%9.3f /%9.3f   peer %9.3f /%9.3f /%9.3f %s", label, a.min, a.median, a.max,
                b.min, b.median, b.max, unit);
    if (ratio && peer_ran && b.median > 0) std::printf("   ratio %.2f", a.median / b.median);
    std::printf("\n");
  };
  std::printf("\nsummary over %d runs (min / median / max; ratio of the medians, zemlox / peer):\n", runs);
  for (int n : g_counts) {
    const std::string at = "N=" + std::to_string(n);
    std::printf(" %s\n", at.c_str());
    line("delivered, msg/s", at + ".msg_per_s", "", true);
    line("server CPU per delivery", at + ".cpu_us", "us", true);
    line("latency p50", at + ".p50_ms", "ms", true);
    line("latency p99", at + ".p99_ms", "ms", true);
  }
  std::printf(" server memory (RSS, MiB)\n");
  line("idle", "rss.idle", "", true);
  line("after the runs", "rss.after_runs", "", true);
  if (!g_memory) return 0;
  line("one reader stalled", "rss.stalled_reader", "", true);
  line("8 x 136 MB: peak", "big.peak", "", true);
  line("8 x 136 MB: +1 s quiet", "big.growth", "(growth)", false);
  line("1100 x 300 KB", "mid.growth", "(growth)", false);
  line("1100 x 300 KB: +1 s", "mid.growth_after_1s", "(growth)", false);
  return 0;
}

// The local-access gate seen from a second host: a network namespace joined
// to this one by a veth pair, both made (and removed) by the test itself.
#include "server/clients.hpp"
#include "server/relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace zx;
using namespace zx::test;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class PeerHost {
 public:
  PeerHost() {
    const int id = static_cast<int>(::getpid() % 100000);
    name_ = "zxgate" + std::to_string(id);
    host_if_ = "zxh" + std::to_string(id);
    peer_if_ = "zxn" + std::to_string(id);
    const int net = 100 + id % 150;
    host_ip_ = "10.200." + std::to_string(net) + ".1";
    peer_ip_ = "10.200." + std::to_string(net) + ".2";
    second_ip_ = "10.200." + std::to_string(net) + ".3";
  }
  ~PeerHost() {
    if (made_) {
      sh("ip netns del " + name_);
      sh("ip link del " + host_if_);
    }
  }

  // False when this machine does not let the test make namespaces.
  bool make() {
    if (sh("ip netns add " + name_) != 0) return false;
    made_ = true;
    const std::string n = "ip netns exec " + name_ + " ";
    return sh("ip link add " + host_if_ + " type veth peer name " + peer_if_) == 0 &&
           sh("ip link set " + peer_if_ + " netns " + name_) == 0 &&
           sh("ip addr add " + host_ip_ + "/24 dev " + host_if_) == 0 &&
           sh("ip link set " + host_if_ + " up") == 0 &&
           sh(n + "ip addr add " + peer_ip_ + "/24 dev " + peer_if_) == 0 &&
           sh(n + "ip addr add " + second_ip_ + "/24 dev " + peer_if_) == 0 &&
           sh(n + "ip link set " + peer_if_ + " up") == 0 && sh(n + "ip link set lo up") == 0;
  }

  // A TCP connection from inside the namespace to this host (from the
  // address `from` when given, one of peer() and second()), or -1.
  int connect(std::uint16_t port, const std::string& from = {}) {
    int fd = -1;
    std::thread t([&] {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) != 0) {
        ::close(ns);
        return;
      }
      ::close(ns);
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          ::close(s);
          return;
        }
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ::inet_pton(AF_INET, host_ip_.c_str(), &addr.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd = s;
      } else {
        ::close(s);
      }
    });
    t.join();
    return fd;
  }

  const std::string& host() const { return host_ip_; }
  const std::string& peer() const { return peer_ip_; }
  const std::string& second() const { return second_ip_; }

  HttpResult get(std::uint16_t port, const std::string& target) {
    net::io_context io;
    const int fd = connect(port);
    if (fd < 0) return HttpResult{0, {}, {}, "connect failed"};
    auto s = adopt_tcp(io, fd);
    return http_on(s, "GET", target, {}, host_ip_ + ":" + std::to_string(port));
  }

  int open_ws(WsClient& c, std::uint16_t port, const std::string& path) {
    const int fd = connect(port);
    if (fd < 0) return -1;
    return c.open_fd(fd, path, std::nullopt, host_ip_ + ":" + std::to_string(port));
  }

 private:
  std::string name_, host_if_, peer_if_, host_ip_, peer_ip_, second_ip_;
  bool made_ = false;
};

}  // namespace

TEST(GateFromAnotherHost, RefusedUntilZxLinkIsOnAndSwitchingOffEndsWhatItAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  PeerHost peer;
  if (!peer.make()) GTEST_SKIP() << "ip netns is not permitted here";
  ServerFixture f;
  const std::uint16_t port = f.port();

  // ZX-LINK off: every path answers a bare 403, the page fallback included.
  for (const char* target : {"/", "/time", "/gsap.min.js", "/media?path=/etc/passwd", "/nothing.js", "/ws"}) {
    const auto r = peer.get(port, target);
    ASSERT_EQ(r.error, "") << target;
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_TRUE(r.body.empty()) << target;
  }
  {
    WsClient c;
    EXPECT_EQ(peer.open_ws(c, port, "/ws"), 403);
  }
  // This machine is let in all the while.
  EXPECT_EQ(http_get(port, "/time").status, 200);

  ASSERT_TRUE(f.t().call("set_zxlink_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(peer.get(port, "/").status, 200);
  EXPECT_EQ(peer.get(port, "/time").status, 200);
  WsClient open;
  ASSERT_EQ(peer.open_ws(open, port, "/ws"), 101);
  net::io_context io;
  auto kept_alive = adopt_tcp(io, peer.connect(port));
  ASSERT_EQ(http_on(kept_alive, "GET", "/time", {}, peer.host() + ":" + std::to_string(port)).status, 200);
  WsClient local;
  ASSERT_EQ(local.open(port, "/ws"), 101);

  ASSERT_TRUE(f.t().call("set_zxlink_enabled", {{"enabled", false}}).ok);
  // The relay connection and the kept-alive one it admitted end...
  EXPECT_FALSE(open.read());
  EXPECT_TRUE(ended_by_server(open.last_error())) << open.last_error().message();
  EXPECT_TRUE(ended_by_server(read_until_end(kept_alive)));
  // ...this machine's stay...
  ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "score_channel_34"}, {"payload", R"({"inning":4})"}}).ok);
  EXPECT_EQ(local.read(), R"({"channel":"score_channel_34","payload":{"inning":4}})");
  // ...and new requests and reconnections are refused.
  EXPECT_EQ(peer.get(port, "/").status, 403);
  WsClient again;
  EXPECT_EQ(peer.open_ws(again, port, "/ws"), 403);
}

TEST(GateFromAnotherHost, RefusedMachinesGetAShortHeaderTimeAndASmallCapOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  PeerHost peer;
  if (!peer.make()) GTEST_SKIP() << "ip netns is not permitted here";
  ServerOptions opt;
  opt.header_timeout = std::chrono::seconds(30);
  opt.refused_header_timeout = std::chrono::milliseconds(300);
  opt.max_refused_connections = 3;
  ServerFixture f(opt);
  const std::uint16_t port = f.port();
  net::io_context io;
  {
    // Silent: closed after the short header time.
    auto s = adopt_tcp(io, peer.connect(port));
    EXPECT_TRUE(ended_by_server(read_until_end(s)));
  }
  {
    // Half a header over and over cannot hold more than the cap; this machine is served meanwhile.
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(adopt_tcp(io, peer.connect(port)));
      net::write(held.back(), net::buffer(std::string("GET / HTTP/1.1\r\n")));
    }
    EXPECT_EQ(http_get(port, "/time").status, 200);
    auto over = adopt_tcp(io, peer.connect(port), 2);
    const auto r = http_on(over, "GET", "/", {}, peer.host() + ":" + std::to_string(port));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error, "");
    for (auto& s : held) EXPECT_TRUE(ended_by_server(read_until_end(s)));
  }
  // ZX-LINK on: the long header time and the shared cap apply.
  ASSERT_TRUE(f.t().call("set_zxlink_enabled", {{"enabled", true}}).ok);
  std::vector<tcp::socket> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(adopt_tcp(io, peer.connect(port)));
  for (auto& s : admitted)
    EXPECT_EQ(http_on(s, "GET", "/time", {}, peer.host() + ":" + std::to_string(port)).status, 200);
}

TEST(GateFromAnotherHost, OneHostFillsOnlyItsOwnShareOfTheConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  PeerHost peer;
  if (!peer.make()) GTEST_SKIP() << "ip netns is not permitted here";
  ServerFixture f;  // the application's own caps
  const std::size_t cap = ServerOptions{}.max_connections_per_address;
  const std::uint16_t port = f.port();
  const std::string host = peer.host() + ":" + std::to_string(port);
  ASSERT_TRUE(f.t().call("set_zxlink_enabled", {{"enabled", true}}).ok);
  net::io_context io;

  // One address takes every place it can; each place is a live kept-alive connection.
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < cap; ++i) {
    held.push_back(adopt_tcp(io, peer.connect(port, peer.peer())));
    ASSERT_EQ(http_on(held.back(), "GET", "/time", {}, host).status, 200) << i;
  }
  {
    auto over = adopt_tcp(io, peer.connect(port, peer.peer()), 2);
    const auto r = http_on(over, "GET", "/time", {}, host);
    EXPECT_EQ(r.status, 0) << "one past the cap is closed";
    EXPECT_NE(r.error, "");
  }
  // A second machine still gets in, and so does this one.
  {
    auto other = adopt_tcp(io, peer.connect(port, peer.second()));
    EXPECT_EQ(http_on(other, "GET", "/time", {}, host).status, 200);
    WsClient relay;
    EXPECT_EQ(relay.open_fd(peer.connect(port, peer.second()), "/ws", std::nullopt, host), 101);
  }
  EXPECT_EQ(http_get(port, "/time").status, 200);

  // A place given back is the first host's again.
  held.pop_back();
  bool back = false;
  for (int attempt = 0; attempt < 100 && !back; ++attempt) {
    auto again = adopt_tcp(io, peer.connect(port, peer.peer()), 2);
    back = http_on(again, "GET", "/time", {}, host).status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back);
}

// A display of the test's own that passes every connection on to the test's
// X server and counts the requests clients send through it, by major and
// minor opcode: what a capture asked of the server, seen from outside it.
// Listens on a free local display number (an abstract socket: no file is
// left behind).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zx::test {

class XRequestCount {
 public:
  // Empty display() when the test's X server (DISPLAY, ":N") cannot be
  // reached through a local socket, or no display number is free.
  XRequestCount() {
    const char* d = std::getenv("DISPLAY");
    if (!d || d[0] != ':') return;
    server_ = std::atoi(d + 1);
    for (int n = 400 + getpid() % 400, tries = 0; tries < 200; ++n, ++tries) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_un a{};
      const socklen_t len = abstract_address(n, a);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0) {
        listen_ = fd;
        display_ = ":" + std::to_string(n);
        break;
      }
      close(fd);
    }
    if (listen_ < 0) return;
    if (pipe(stop_) != 0) {
      close(listen_);
      listen_ = -1;
      display_.clear();
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  ~XRequestCount() {
    if (!thread_.joinable()) return;
    const char one = 1;
    (void)!write(stop_[1], &one, 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) close(fd);
  }

  const std::string& display() const { return display_; }

  // Requests sent so far with this major opcode (and, for an extension's
  // requests, this minor opcode; -1: any).
  long count(int major, int minor = -1) const {
    std::lock_guard<std::mutex> lock(mu_);
    long n = 0;
    for (const auto& [op, k] : counts_) {
      if (op.first == major && (minor < 0 || op.second == minor)) n += k;
    }
    return n;
  }

 private:
  static socklen_t abstract_address(int display, sockaddr_un& a) {
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    a.sun_path[0] = '\0';
    std::memcpy(a.sun_path + 1, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  }

  int connect_server() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    socklen_t len = abstract_address(server_, a);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return fd;
    // The server's socket file, where it has no abstract one.
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(server_);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
  }

  // One client's connection: its socket, the server's, and what of the
  // client's bytes is not yet a whole request.
  struct Link {
    int client = -1, server = -1;
    bool set_up = false;  // the connection setup was passed on
    std::vector<std::uint8_t> pending;
  };

  // Counts the whole requests at the front of `l.pending` and drops them.
  void take_requests(Link& l) {
    std::size_t at = 0;
    auto& p = l.pending;
    for (;;) {
      const std::size_t left = p.size() - at;
      if (!l.set_up) {
        // Byte order, protocol version, then the lengths of the
        // authorization's name and data, each padded to four bytes.
        if (left < 12) break;
        const std::size_t name = p[at + 6] | (p[at + 7] << 8), data = p[at + 8] | (p[at + 9] << 8);
        const std::size_t need = 12 + ((name + 3) & ~std::size_t{3}) + ((data + 3) & ~std::size_t{3});
        if (left < need) break;
        at += need;
        l.set_up = true;
        continue;
      }
      if (left < 4) break;
      std::size_t words = p[at + 2] | (p[at + 3] << 8);
      if (words == 0) {  // a big request: the length follows in four bytes
        if (left < 8) break;
        words = static_cast<std::size_t>(p[at + 4]) | (static_cast<std::size_t>(p[at + 5]) << 8) |
                (static_cast<std::size_t>(p[at + 6]) << 16) | (static_cast<std::size_t>(p[at + 7]) << 24);
      }
      if (left < words * 4) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_[{p[at], p[at] >= 128 ? p[at + 1] : 0}];
      }
      at += words * 4;
    }
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
  }

  static bool pass(int from, int to, std::vector<std::uint8_t>* keep) {
    std::uint8_t buf[65536];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    if (keep) keep->insert(keep->end(), buf, buf + n);
    for (ssize_t done = 0; done < n;) {
      // A side that has gone ends the link, never the test (no SIGPIPE).
      const ssize_t w = send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  void run() {
    // Little-endian clients only (as every client here is).
    std::vector<Link> links;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Link& l : links) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int s = c >= 0 ? connect_server() : -1;
        if (s >= 0) {
          links.push_back(Link{c, s, false, {}});
        } else if (c >= 0) {
          close(c);
        }
      }
      std::vector<Link> open;
      for (std::size_t i = 0; i < links.size(); ++i) {
        Link& l = links[i];
        const short from_client = fds[2 + 2 * i].revents, from_server = fds[3 + 2 * i].revents;
        bool ok = true;
        if (from_client) {
          ok = pass(l.client, l.server, &l.pending);
          take_requests(l);
        }
        if (ok && from_server) ok = pass(l.server, l.client, nullptr);
        if (ok) {
          open.push_back(std::move(l));
        } else {
          close(l.client);
          close(l.server);
        }
      }
      links = std::move(open);
    }
    for (const Link& l : links) {
      close(l.client);
      close(l.server);
    }
  }

  int server_ = -1;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<int, int>, long> counts_;
};

}  // namespace zx::test

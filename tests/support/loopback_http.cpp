#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zx::test {

namespace {

int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers running side by side do not collide;
  // getsockname reads the choice back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
  stop_ = true;
  // The acceptor goes first: once it is joined nothing adds to connections_, so the loop below can
  // walk it without mu_.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttp::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void LoopbackHttp::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttp::serve(int fd) {
  std::string in;
  char buf[4096];
  // Only the head is awaited; a request body is not waited for and does not reach the handler.
  while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
  }
  const auto line_end = in.find("\r\n");
  const std::string line = in.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // In "GET /a?b=1 HTTP/1.1" the spaces stand at 3 and 10, so the target is the 6 characters from
  // 4, "/a?b=1".
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(method + " " + target);
  }
  // Called without mu_, so a handler may itself call requests(); handlers of several connections
  // can run at once.
  const Answer a = handler_(method, target);
  const auto until = std::chrono::steady_clock::now() + a.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(a.body.size()) + "\r\n\r\n";
  if (method != "HEAD") out += a.body;
  std::size_t off = 0;
  while (off < out.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL makes a client that hung
    // up an error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  ::close(fd);
}

SilentListener::SilentListener() { fd_ = listen_on_loopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }
std::string SilentListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace zx::test

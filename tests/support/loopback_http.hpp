// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the application's HTTP
// clients: every request is answered by a handler (status, body, optional
// delay), one thread per connection, and the requests are recorded. Also a
// listener that accepts nothing, for time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zx::test {

class LoopbackHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer is sent
  };
  // Called on the connection's thread with the method and the target ("/path?q").
  using Handler = std::function<Answer(const std::string& method, const std::string& target)>;

  explicit LoopbackHttp(Handler handler);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // "METHOD target" of each request so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A socket that listens on 127.0.0.1 and never accepts nor answers: a
// connection is made (the kernel's backlog) and then nothing happens.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zx::test

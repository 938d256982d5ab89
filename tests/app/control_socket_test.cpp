// The control socket under careless local clients, over a real Unix socket:
// huge or deeply nested lines, bytes that are no JSON, and descriptors
// running out while it accepts.
#include "app/control_socket.hpp"

#include "common/control_line.hpp"
#include "core/page_bridge.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace zx;

namespace {

class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{60, 0};  // a loaded machine answers late, not never
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    path_ = a;
  }
  ~Client() { ::close(fd_); }
  bool connect() { return ::connect(fd_, reinterpret_cast<sockaddr*>(&path_), sizeof path_) == 0; }
  bool send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next answer line as JSON; null at the end of the stream or on a time-out.
  json line() {
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        const std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(l);
      }
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  sockaddr_un path_{};
  std::string buf_;
};

struct ControlFixture {
  test::TestApp t;
  PageBridge bridge{t.app(), t.dispatcher(), PagePolicy{}};
  std::string path = (t.root() / "control.sock").native();
  std::shared_ptr<ControlSocket> socket;
  ControlFixture() {
    auto started = ControlSocket::start(t.app(), bridge, path);
    EXPECT_TRUE(started.ok()) << started.error();
    if (started.ok()) socket = *started;
  }
  ~ControlFixture() {
    if (socket) socket->stop();
  }
};

}  // namespace

TEST(ControlSocket, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  ControlFixture f;
  Client c(f.path);
  ASSERT_TRUE(c.connect());
  const std::pair<std::string, std::string> cases[] = {
      {std::string(50000, '[') + std::string(50000, ']'), "bad request: nested deeper than 128 levels"},
      {"{\"id\":1,\"args\":" + std::string(200, '{'), "bad request: nested deeper than 128 levels"},
      {"{\"id\":1,\"command\":\"x\xff\xfe", "bad request: "},
      {"", "bad request: "},
  };
  for (const auto& [line, error] : cases) {
    ASSERT_TRUE(c.send(line + "\n"));
    const json answer = c.line();
    ASSERT_TRUE(answer.is_object()) << line.substr(0, 40);
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(error)) << answer.dump();
  }
  // Brackets inside strings are no nesting; the socket still answers.
  ASSERT_TRUE(c.send(R"({"id":7,"query":"no such query","args":{"s":")" + std::string(300, '[') + "\"}}\n"));
  EXPECT_EQ(c.line(), (json{{"id", 7}, {"error", "Unknown query: no such query"}}));
}

TEST(ControlSocket, ALineOverTheCapIsRefusedAndItsConnectionClosed) {
  ControlFixture f;
  Client c(f.path);
  ASSERT_TRUE(c.connect());
  // Sent without a line break: the socket must stop reading at the cap.
  std::thread sender([&] { c.send(std::string(kControlLineMax + (1 << 20), ' ')); });
  const json answer = c.line();
  sender.join();
  ASSERT_TRUE(answer.is_object());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("bad request: line longer than")) << answer.dump();
  EXPECT_TRUE(c.line().is_null());  // closed
  // Others are served as before.
  Client other(f.path);
  ASSERT_TRUE(other.connect());
  ASSERT_TRUE(other.send("{\"id\":1,\"query\":\"x\"}\n"));
  EXPECT_EQ(other.line()["id"], 1);
}

TEST(ControlSocket, IsOwnerOnlyAndKeepsAcceptingAfterDescriptorsRanOut) {
  const mode_t old_mask = ::umask(0);
  ControlFixture f;
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Client c(f.path);
  // Every descriptor taken: the socket's accept fails meanwhile.
  std::vector<int> filler;
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &low);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_TRUE(c.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(c.send("{\"id\":3,\"query\":\"x\"}\n"));
  EXPECT_EQ(c.line()["id"], 3);
}

// The Google Sheets import against a loopback HTTP server the test runs:
// the request it makes, the answers it turns into sheets or error texts,
// redirects, the time-out and the private temporary file.
#include "import/google_sheets.hpp"

#include "common/files.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;
const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";
constexpr const char* kHang = "<hang>";

// One connection at a time on 127.0.0.1: reads a request head, records it and
// writes what the handler returns (kHang: keeps the connection open, silent).
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  // Leaving sin_port at zero makes the kernel pick a free port, which getsockname reads back for
  // base(), so servers in parallel test runs do not collide. The socket already listens when the
  // constructor returns, so a client may connect at once even if the thread has not yet reached
  // accept4.
  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening descriptor and the handler straight away.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loops in run(), the join waits for the thread to leave
  // them, and only then is the descriptor it polls closed. Whatever a handler captures by
  // reference has to outlive the server, so the tests declare those variables first.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, since the server thread may append while a test looks at
  // the list.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  // Waits in slices of 20 ms so that a set stop_ is noticed soon; false means the server is
  // stopping. A closed or failed connection also counts as readable, and the read that follows
  // then reports it.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    while (wait_readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
      // If the client closes early or the server stops, what has arrived is still recorded and
      // handed to the handler.
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer is sent, so a test whose fetch has received its answer finds
        // the request in heads(). The inner scope releases the lock before the handler runs, which
        // may take its time.
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      const std::string out = handler_(head);
      if (out == kHang) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        for (std::size_t done = 0; done < out.size();) {
          // One send may take only part of a large workbook, hence the loop over the rest.
          // MSG_NOSIGNAL turns a client that has already hung up into an error return; otherwise
          // SIGPIPE would end the test process.
          const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// `headers` is inserted as it stands, so each header line in it must bring its own "\r\n".
// "Connection: close" matches run(), which serves one request per connection, so each redirect hop
// arrives as a new connection with its own entry in heads().
std::string response(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

// Takes what lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, so two
// characters from position 4 give "/a".
std::string target_of(const std::string& head) {
  const auto a = head.find(' ');
  return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
}

// The temporary files of the import in `dir`, with their modes.
std::vector<std::pair<std::string, unsigned>> import_files(const fs::path& dir) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // The mask drops the file type bits from st_mode and keeps the permission bits, so a private
    // regular file compares equal to 0600.
    out.emplace_back(e.path().filename().string(), st.st_mode & 07777);
  }
  return out;
}

const std::string kSuffix = ": Make sure the spreadsheet is shared with 'Anyone with the link can view'";

TEST(GoogleSheets, ASharedSheetIsDownloadedIntoAPrivateFileAndBuilt) {
  test::TempDir tmp;
  const std::string xlsx = *read_file(kFixtures + "workbook.xlsx");
  std::vector<std::pair<std::string, unsigned>> during;
  LoopbackServer server([&](const std::string&) {
    // The handler runs while the client still waits for its answer, so this listing shows the file
    // as it exists during the download.
    during = import_files(tmp.path());
    return response("200 OK", xlsx);
  });
  GoogleSheetsSettings settings;
  settings.base_url = server.base();
  const std::string url = "https://docs.google.com/spreadsheets/d/1AbC-_x9/edit#gid=0";
  auto result = fetch_google_sheet(settings, url, tmp.path());
  ASSERT_TRUE(result) << result.error();
  const json got = json::parse(*result);
  EXPECT_EQ(got["file_path"], url);
  auto local = spreadsheet_json(kFixtures + "workbook.xlsx", "x");
  ASSERT_TRUE(local) << local.error();
  // Only the sheets are compared: file_path differs by design, being the address for the download
  // and "x" for the local import.
  EXPECT_EQ(got["sheets"], json::parse(*local)["sheets"]);

  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /spreadsheets/d/1AbC-_x9/export?format=xlsx HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: " + settings.user_agent + "\r\n"), std::string::npos);
  EXPECT_EQ(heads[0].find("Cookie"), std::string::npos);
  // While downloading: one file of its own, readable by this user only.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].first.starts_with("zemlox_gsheet_")) << during[0].first;
  // The name must be more than a fixed one, so that imports sharing a folder do not meet in the
  // same file.
  EXPECT_NE(during[0].first, "zemlox_gsheet_import.xlsx");
  EXPECT_EQ(during[0].second, 0600u);
  // Afterwards: gone.
  EXPECT_TRUE(import_files(tmp.path()).empty());
}

TEST(GoogleSheets, AnswersBecomeTheirErrorTexts) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;  // a prefix where the rest is the client's or reader's own text
    bool prefix;
  };
  // The HTTP errors are compared whole. Their reason comes from the client's own table and not
  // from the server's line, which is why "499 Whatever" turns into "<unknown status code>". The
  // sign-in page has status 200 and fails only when read as a workbook; the cut body promises
  // 100000 bytes and closes after four.
  const std::vector<Case> cases = {
      {"private sheet", response("403 Forbidden", "no"), "HTTP 403 Forbidden" + kSuffix, false},
      {"sign-in wanted", response("401 Unauthorized", ""), "HTTP 401 Unauthorized" + kSuffix, false},
      {"missing sheet", response("404 Not Found", "<html>"), "HTTP 404 Not Found" + kSuffix, false},
      {"unknown status", response("499 Whatever", ""), "HTTP 499 <unknown status code>" + kSuffix, false},
      {"a sign-in page instead of a workbook", response("200 OK", "<!DOCTYPE html><html>Sign in</html>"),
       "Spreadsheet parse error \u2014 the sheet may be private: ", true},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nPK\x03\x04",
       "Download error: ", true},
      {"a redirect to another scheme", response("302 Found", "", "Location: ftp://127.0.0.1/x\r\n"),
       "Network error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    LoopbackServer server([&](const std::string&) { return c.answer; });
    GoogleSheetsSettings settings;
    settings.base_url = server.base();
    auto result = fetch_google_sheet(settings, "https://docs.google.com/spreadsheets/d/id", tmp.path());
    ASSERT_FALSE(result);
    if (c.prefix) EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    else EXPECT_EQ(result.error(), c.error);
    // The temporary file has to be gone after a failure too, whichever stage failed.
    EXPECT_TRUE(import_files(tmp.path()).empty());
  }
}

TEST(GoogleSheets, RedirectsAreFollowedUpToTen) {
  test::TempDir tmp;
  const std::string xlsx = *read_file(kFixtures + "workbook.xlsx");
  // The good chain takes three requests: the export address, /hop/1 and /download. It mixes 307
  // with 302 and uses Location values without a host, which the client must resolve against the
  // server it is talking to.
  LoopbackServer server([&](const std::string& head) {
    const std::string target = target_of(head);
    if (target.starts_with("/spreadsheets/")) return response("307 Temporary Redirect", "", "Location: /hop/1\r\n");
    if (target == "/hop/1") return response("302 Found", "", "Location: /download\r\n");
    if (target == "/download") return response("200 OK", xlsx);
    return response("302 Found", "", "Location: /loop\r\n");  // /loop forever
  });
  GoogleSheetsSettings settings;
  settings.base_url = server.base();
  auto ok = fetch_google_sheet(settings, "x/spreadsheets/d/id", tmp.path());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json::parse(*ok)["sheets"].size(), 3u);
  EXPECT_EQ(server.heads().size(), 3u);

  // With this base the first target begins with "/loop/spreadsheets/", which matches none of the
  // handler's tests, so it is sent to /loop, and /loop to itself without end.
  settings.base_url = server.base() + "/loop";
  auto looped = fetch_google_sheet(settings, "x/spreadsheets/d/id", tmp.path());
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().starts_with("Network error: ")) << looped.error();
  EXPECT_EQ(server.heads().size(), 3u + 11u);  // the first request and ten redirects
}

TEST(GoogleSheets, ASilentServerTimesOut) {
  test::TempDir tmp;
  LoopbackServer server([](const std::string&) { return std::string(kHang); });
  GoogleSheetsSettings settings;
  settings.base_url = server.base();
  // Short, to keep the test quick. The bound of ten seconds below is deliberately loose, so a busy
  // machine does not fail the test while a fetch that ignores the setting still does.
  settings.total_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto result = fetch_google_sheet(settings, "spreadsheets/d/id", tmp.path());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(import_files(tmp.path()).empty());
}

TEST(GoogleSheets, OnlyTheSheetIdComesFromTheAddressAndItStaysOneSegment) {
  test::TempDir tmp;
  LoopbackServer server([](const std::string&) { return response("404 Not Found", ""); });
  GoogleSheetsSettings settings;
  settings.base_url = server.base();
  struct Case {
    std::string url;
    std::string target;
  };
  // The id runs from "spreadsheets/d/" to the next slash or the end, and the host in the address
  // is ignored. In the second case no slash follows, so the query and fragment belong to the id
  // and are escaped: "?" becomes %3F, "=" %3D and "#" %23. Dots are escaped as well, so ".."
  // cannot climb out of the path.
  const std::vector<Case> cases = {
      {"https://docs.google.com/spreadsheets/d/AbC_1-z/edit#gid=0", "/spreadsheets/d/AbC_1-z/export?format=xlsx"},
      {"https://other.example/spreadsheets/d/abc?usp=sharing#x", "/spreadsheets/d/abc%3Fusp%3Dsharing%23x/export?format=xlsx"},
      {"spreadsheets/d/../../admin", "/spreadsheets/d/%2E%2E/export?format=xlsx"},
      {"spreadsheets/d/a b@evil.example:1", "/spreadsheets/d/a%20b%40evil%2Eexample%3A1/export?format=xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    (void)fetch_google_sheet(settings, c.url, tmp.path());
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(server.heads().empty());
    EXPECT_EQ(target_of(server.heads().back()), c.target);
  }

  // Compared with the count afterwards to show that an address without "spreadsheets/d/" is
  // refused before anything is sent.
  const std::size_t before = server.heads().size();
  auto bad = fetch_google_sheet(settings, "https://docs.google.com/document/d/xyz", tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a valid Google Sheets URL. Expected: " + server.base() + "/spreadsheets/d/...");
  EXPECT_EQ(server.heads().size(), before);  // no request
}

// The other tests replace base_url and compare the user agent with the setting itself, so a
// changed default would show up only here.
TEST(GoogleSheets, SettingsDefaultToTheServiceAndItsUserAgent) {
  const GoogleSheetsSettings s;
  EXPECT_EQ(s.base_url, "https://docs.google.com");
  EXPECT_EQ(s.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Chrome/120 Safari/537.36");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zx

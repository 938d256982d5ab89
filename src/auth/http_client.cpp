/*
 * Runs one blocking libcurl transfer per call, gathering the body through a write callback and
 * watching for shutdown through the progress callback. fetch turns the outcome into a Response or
 * an error text, and fetch_ok adds the status check on top. The atomic shutdown flag is shared by
 * all transfers, so set_shutting_down can end them from another thread.
 */
#include "auth/http_client.hpp"

#include "common/descriptors.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zx::http {

namespace {

// Several workers may make their first request together; call_once holds the others back until
// libcurl's global set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::atomic<bool> g_shutting_down{false};

// libcurl calls it at least once a second while a transfer runs, also while
// it waits for a connection or an answer; non-zero aborts the transfer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_shutting_down.load() ? 1 : 0; }

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_long = false;
};

// Checks the length before appending, so the body never exceeds max: with max 10 and 8 bytes held,
// a chunk of 2 fits, but a chunk of 3 is refused whole and the 8 stay.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

void set_shutting_down(bool on) { g_shutting_down = on; }

Expected<Response> fetch(const Request& req) {
  global_init();
  if (g_shutting_down.load()) return Unexpected{std::string(kCancelledText)};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Unexpected{"the HTTP client could not be built"};
  Response res;
  Sink sink{&res.body, req.max_body};
  char err[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Worker threads: no signals for the resolver's time-out.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Its connections are close-on-exec like every descriptor of ours.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION,
                   +[](void*, curlsocktype, curl_sockaddr* a) -> curl_socket_t {
                     const int fd = cloexec_socket(a->family, a->socktype, a->protocol);
                     return fd < 0 ? CURL_SOCKET_BAD : fd;
                   });
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirect may lead to https only, although the first URL may be plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // libcurl calls the progress function only while this option is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  if (req.head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Asked before rc, because an over-long body also ends as a write error, whose general text
  // would not name the limit.
  if (sink.too_long) return Unexpected{"the answer is longer than " + std::to_string(req.max_body) + " bytes"};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Unexpected{std::string(kCancelledText)};
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    // libcurl may leave the buffer empty; the general text then stands alone.
    if (err[0]) text += std::string(": ") + err;
    return Unexpected{text};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

Expected<Response> fetch_ok(const Request& req) {
  auto r = fetch(req);
  if (!r) return r;
  if (r->status < 200 || r->status > 299) return Unexpected{"HTTP status " + std::to_string(r->status)};
  return r;
}

}  // namespace zx::http

// A small blocking HTTP client over libcurl for the sign-in service and the
// update feed. Each call builds its own handle (no connection is reused) and
// is bounded by a whole-request time-out. Call from a worker thread, never
// from the main thread or the run time's threads.
#pragma once

#include "common/expected.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace zx::http {

struct Response {
  long status = 0;
  std::string body;
};

struct Request {
  std::string url;
  bool head = false;  // HEAD: the body is not read
  std::chrono::milliseconds timeout{5'000};  // connect, send and receive together
  std::size_t max_body = 1 << 20;            // a longer body fails the request
};

// Any HTTP answer, whatever its status; the error text of the transport
// (resolve, connect, TLS, time-out, over-long body) otherwise.
Expected<Response> fetch(const Request& req);

// As fetch, but a status outside 200..299 is an error too ("HTTP status 404").
Expected<Response> fetch_ok(const Request& req);

// Shut-down: requests in flight end within about a second with
// kCancelledText instead of running to their time-out, and later ones fail
// at once. `false` lets requests run again (tests).
void set_shutting_down(bool on);
inline constexpr const char* kCancelledText = "the request was cancelled: the application is shutting down";

}  // namespace zx::http

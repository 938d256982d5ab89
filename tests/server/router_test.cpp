// The router: routes, methods, page fallback, /time, WebSocket origins,
// the port conflict.
#include "server/assets.hpp"
#include "server/clients.hpp"
#include "server/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace zx;
using namespace zx::test;

namespace {
// Copies by explicit length, because fonts may hold zero bytes that would end a C string. A key
// that is not found gives an empty string, so the expected body in the table below is then empty
// too.
std::string asset_text(const char* key) {
  const Asset* a = find_asset(key);
  return a ? std::string(reinterpret_cast<const char*>(a->data.data()), a->data.size()) : std::string();
}
}  // namespace

// Each row is one request to the same running server, and the row lists what must come back. Page
// bodies are compared with the assets themselves, so editing an asset needs no change here.
TEST(Router, MethodPathStatusTypeBody) {
  ServerFixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;  // expected Content-Type ("" none)
    std::string body;  // expected body ("*" anything)
  };
  const std::string index = asset_text("index.html");
  // The order of the checks shows in the rows: a wrong method gives 405 even for a path that names
  // no asset, and only GET reaches the page fallback. The fallback depends on the extension of the
  // path, so "/no/such/page" gets the start page while "/nothing-here.js" gets 404.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", index},
      {"GET", "/index.html?output=2", 200, "text/html; charset=utf-8", index},
      {"GET", "/no/such/page", 200, "text/html; charset=utf-8", index},    // no extension: the start page
      {"GET", "/NOTHING.HTML", 200, "text/html; charset=utf-8", index},    // html after lower-casing
      {"GET", "/nothing-here.js", 404, "", ""},                            // a missing script is no page
      {"GET", "/missing.png?x=.html", 404, "", ""},                        // the query is not the path
      {"GET", "/gsap.min.js", 200, "text/javascript; charset=utf-8", asset_text("gsap.min.js")},
      {"GET", "/fonts/fonts.css", 200, "text/css; charset=utf-8", asset_text("fonts/fonts.css")},
      {"GET", "/fonts/files/roboto-400-000.woff", 200, "font/woff", asset_text("fonts/files/roboto-400-000.woff")},
      {"GET", "/shared/api.js", 200, "text/javascript; charset=utf-8", asset_text("shared/api.js")},
      {"POST", "/anything-else", 405, "", ""},  // pages are read-only too
      {"DELETE", "/gsap.min.js", 405, "", ""},
      {"POST", "/time", 405, "", ""},
      {"PUT", "/media", 405, "", ""},
      {"POST", "/ws", 405, "", ""},
      {"GET", "/ws", 400, "text/plain; charset=utf-8", "*"},  // no handshake headers
      {"GET", "/camera/ws", 400, "text/plain; charset=utf-8", "*"},
      {"GET", "/audio-mix", 400, "text/plain; charset=utf-8", "*"},
      {"GET", "/WS", 200, "text/html; charset=utf-8", index},    // exact match only
      {"GET", "/time/", 200, "text/html; charset=utf-8", index},  // a trailing slash is another path
      {"GET", "/media", 400, "text/plain; charset=utf-8", "Failed to deserialize query string: missing field `path`"},
      {"GET", "/media?path=/a&path=/b", 400, "text/plain; charset=utf-8",
       "Failed to deserialize query string: duplicate field `path`"},
      {"GET", "/media?path=/no/such/file.mp4", 404, "text/plain; charset=utf-8", "File not found"},
  };
  for (const auto& c : cases) {
    const auto r = http_request(f.port(), c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A transport error ends the whole test here, since the status and headers of a failed request
    // mean nothing. The checks below are EXPECT, so one wrong row does not hide the others.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    // For the 404 and 405 rows the expected type is "", which an absent header also has to compare
    // equal to.
    EXPECT_EQ(r.header("content-type"), c.type);
    // Compared as a bool so that a mismatch prints at most 200 bytes of the body and not two whole
    // pages or a binary font.
    if (c.body != "*") { EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200); }
    // A successful GET of /time does carry this header, which is why that request has its own test
    // and no row here.
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
}

// HEAD must announce the length and type that GET would send, although no body follows. The GET
// answer serves as the reference, so no size is written down here.
TEST(Router, HeadAnswersLikeGetWithoutBody) {
  ServerFixture f;
  const auto get = http_get(f.port(), "/gsap.min.js");
  const auto head = http_request(f.port(), "HEAD", "/gsap.min.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), get.header("content-length"));
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_TRUE(head.body.empty());
  // Only the status is checked, as the time changes between two requests.
  EXPECT_EQ(http_request(f.port(), "HEAD", "/time").status, 200);
}

// All three requests share one socket. The 404 comes first on purpose: an error answer must leave
// the connection usable for the requests after it.
TEST(Router, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerFixture f;
  net::io_context io;
  auto s = connect_tcp(io, f.port());
  const std::string host = "127.0.0.1:" + std::to_string(f.port());
  EXPECT_EQ(http_on(s, "GET", "/nothing-here.js", {}, host).status, 404);
  EXPECT_EQ(http_on(s, "GET", "/time", {}, host).status, 200);
  EXPECT_EQ(http_on(s, "GET", "/", {}, host).status, 200);
}

// The server's value must lie between two readings of the same wall clock, taken just before and
// just after the request. Both bounds are inclusive, because all three readings can fall in the
// same millisecond.
TEST(Time, MillisecondsSinceTheEpoch) {
  ServerFixture f;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto r = http_get(f.port(), "/time");
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  // Milliseconds since the epoch have 13 digits from 2001 until 2286, so seconds (10 digits) or
  // microseconds (16) would fail here.
  ASSERT_EQ(r.body.size(), 13u);
  // Has to pass before std::stoll, which would accept a sign or leading blanks and ignore trailing
  // text.
  ASSERT_EQ(r.body.find_first_not_of("0123456789"), std::string::npos);
  const long long v = std::stoll(r.body);
  EXPECT_LE(before, v);
  EXPECT_LE(v, after);
}

// Status 101 means the upgrade was accepted and 403 that it was refused. An absent Origin is
// accepted with a good Host, but an empty one is refused, so the two must stay distinct in the
// table.
TEST(Origins, WebSocketUpgradeTable) {
  ServerFixture f;
  const std::string port = std::to_string(f.port());
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:" + port, 101},
      {"zemlox://app", "127.0.0.1:" + port, 101},
      {"http://127.0.0.1:" + port, "127.0.0.1:" + port, 101},
      {"http://localhost:" + port, "localhost:" + port, 101},
      {"http://LOCALHOST:" + port, "localhost:" + port, 101},
      {"http://evil.example", "127.0.0.1:" + port, 403},
      {"http://evil.example:" + port, "127.0.0.1:" + port, 403},
      {"https://127.0.0.1:" + port, "127.0.0.1:" + port, 403},
      {"http://127.0.0.1", "127.0.0.1:" + port, 403},
      {"http://127.0.0.1:" + port, "127.0.0.1", 403},  // Host without our port
      {"null", "127.0.0.1:" + port, 403},
      {"zemlox://app.evil", "127.0.0.1:" + port, 403},
      {"", "127.0.0.1:" + port, 403},
      // A page of another site whose name was made to resolve to this machine.
      {"http://evil.example:" + port, "evil.example:" + port, 403},
      {std::nullopt, "evil.example:" + port, 403},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A page of this server reached through one of this machine's own addresses.
  for (const auto& a : this_machine_addresses()) {
    // IPv6 addresses would need brackets in the host text built below, and loopback is already
    // covered by the fixed rows.
    if (!a.is_v4() || a.is_loopback()) continue;
    const std::string host = a.to_string() + ":" + port;
    all.push_back({"http://" + host, host, 101});
  }
  // Every WebSocket path must apply the same rule, so the full table runs against each of the
  // five: at least 75 handshakes with the 15 fixed rows.
  for (const char* path : {"/ws", "/camera/audio", "/audio-mix", "/master/ws", "/camera/ws"}) {
    for (const auto& c : all) {
      // A fresh client for each handshake, since an accepted upgrade turns the connection into a
      // WebSocket that can take no further HTTP request.
      WsClient ws;
      EXPECT_EQ(ws.open(f.port(), path, c.origin, c.host), c.status)
          << path << " origin=" << c.origin.value_or("(none)") << " host=" << c.host;
    }
  }
}

// The Host header alone decides here. The port may be left out, case is ignored and the whole
// 127.x.x.x block counts as local. Names are compared as a whole, so "127.0.0.1.evil.example" is
// refused despite its beginning. Malformed forms, such as a port with a letter or an unclosed
// bracket, are refused as well.
TEST(Host, OnlyNamesOfThisMachineAreServed) {
  ServerFixture f;
  const std::string port = std::to_string(f.port());
  std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"127.9.9.9:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"[::1]:" + port, true},
      {this_machine_hostname() + ":" + port, true},
      {"evil.example:" + port, false},
      {"evil.example", false},
      {"127.0.0.1.evil.example:" + port, false},
      {"localhost.evil.example", false},
      {"10.255.255.254:" + port, false},  // no address of this machine
      {"127.0.0.1:80x", false},
      {"[::1", false},
      {"::1", false},
      // Brackets hold IPv6 (or IPvFuture) literals only: a bracketed IPv4
      // address is no valid Host.
      {"[127.0.0.1]:" + port, false},
      {"[127.0.0.1]", false},
      {"[::ffff:127.0.0.1]:" + port, false},
  };
  for (const auto& a : this_machine_addresses())
    if (a.is_v4()) cases.push_back({a.to_string() + ":" + port, true});
  net::io_context io;
  for (const auto& [host, ok] : cases) {
    for (const char* target : {"/", "/time", "/media?path=/nonexistent-zx/a.png"}) {
      auto s = connect_tcp(io, f.port());
      // The Origin is built from the same host, so the two always agree and a refusal can only
      // come from the host itself.
      const auto r = http_on(s, "GET", target, {{"Origin", "http://" + host}}, host);
      if (ok) {
        // Not compared with 200, because the /media target names a file that does not exist and
        // fails with another status even for an accepted host.
        EXPECT_NE(r.status, 403) << host << " " << target;
      } else {
        EXPECT_EQ(r.status, 403) << host << " " << target;
        // This matters most for /time, which otherwise answers with "*": a refused host must not
        // get that header either.
        EXPECT_FALSE(r.has("access-control-allow-origin")) << host << " " << target;
      }
    }
  }
}

// Calls the function directly with 8080 as the server's port. The result is the header value to
// send, or nothing. An http origin is reflected only if it matches the Host given with it, so port
// 9999 against 8080 yields nothing, as does a malformed or empty Host.
TEST(Origins, CorsReflectsOnlyTheAppAndThisServer) {
  const std::tuple<std::optional<std::string>, std::string, std::optional<std::string>> cases[] = {
      {std::nullopt, "127.0.0.1:8080", std::nullopt},
      {"zemlox://app", "127.0.0.1:8080", "zemlox://app"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://10.0.0.5:8080", "10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"http://[::1]:8080", "[::1]:8080", "http://[::1]:8080"},
      {"http://evil.example", "127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:9999", "127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:8080", "127.0.0.1:80x", std::nullopt},
      {"http://127.0.0.1:8080", "", std::nullopt},
  };
  for (const auto& [origin, host, want] : cases) {
    std::optional<std::string_view> o;
    // The view points into the table's string, which outlives the call.
    if (origin) o = *origin;
    EXPECT_EQ(cors_origin(o, host, 8080), want) << origin.value_or("(none)") << " " << host;
  }
  // Port 80 is the default for http and is left out, as browsers leave it out of the Origin they
  // send.
  EXPECT_EQ(own_origin("example.local", 80), "http://example.local");
}

TEST(PortConflict, SecondServerOnATakenPortReportsOnceAndLeavesTheFirstRunning) {
  ServerFixture first;
  TestApp t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> shown;
  ServerOptions opt;
  opt.port = first.port();
  // Replaces the real dialog. The lock and the condition variable let the callback arrive on a
  // different thread from the test.
  opt.port_conflict_dialog = [&](const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    shown.emplace_back(title, text);
    cv.notify_all();
  };
  auto second = start_local_server(t.app(), t.handles(), opt);
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(second.error().empty());
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate also covers a dialog reported before the wait began. Ten seconds is only the
    // upper limit; the wait ends with the first report.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !shown.empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Port 8080 Conflict");
    EXPECT_EQ(shown[0].second,
              "Port 8080 is already in use by another application.\n\nZX-LINK and camera streaming will not "
              "work.\n\nPlease close the conflicting app and restart Zemlox.");
  }
  // The application goes on: its commands answer, and the first server serves.
  EXPECT_TRUE(t.call("ws_broadcast", {{"channel", "c"}, {"payload", "1"}}).ok);
  EXPECT_EQ(http_get(first.port(), "/time").status, 200);
}

// Only a JSON boolean is accepted: the string "true" and the number 1 are argument errors, not
// converted values.
TEST(ZxLinkCommand, ArgumentsAndFlag) {
  TestApp t;
  EXPECT_FALSE(t.call("set_zxlink_enabled", json::object()).ok);
  EXPECT_FALSE(t.call("set_zxlink_enabled", {{"enabled", "true"}}).ok);
  EXPECT_FALSE(t.call("set_zxlink_enabled", {{"enabled", 1}}).ok);
  // The three refused calls must have left the flag as it was.
  EXPECT_FALSE(t.handles().zxlink->load());
  auto r = t.call("set_zxlink_enabled", {{"enabled", true}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(t.handles().zxlink->load());
  ASSERT_TRUE(t.call("set_zxlink_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(t.handles().zxlink->load());
}

TEST(Gate, LocalPeersAndTheFlag) {
  using boost::asio::ip::make_address;
  const std::tuple<std::optional<std::string>, bool, bool> cases[] = {
      {std::nullopt, false, true},
      {"127.0.0.1", false, true},
      {"127.255.3.4", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, false},
      {"10.200.0.2", false, false},
      {"192.168.1.5", false, false},
      {"128.0.0.1", false, false},
      {"fe80::1", false, false},
      {"10.200.0.2", true, true},
      {"::ffff:127.0.0.1", true, true},
  };
  for (const auto& [addr, flag, want] : cases) {
    std::optional<boost::asio::ip::address> peer;
    if (addr) peer = make_address(*addr);
    EXPECT_EQ(local_access_allowed(peer, flag), want) << addr.value_or("(none)") << " flag=" << flag;
  }
}

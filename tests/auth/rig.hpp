// The sign-in test rig: a core application whose sign-in service is a
// loopback key-set server, the module's own command rows, the events sent,
// and tokens minted with a test key.
#pragma once

#include "auth/mint.hpp"
#include "auth/sign_in.hpp"
#include "auth/command_rows.hpp"
#include "auth/verify.hpp"
#include "core/dispatcher.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zx::test {

inline const TestKey& signing_key() {
  static const TestKey key("key-1");
  return key;
}
inline const TestKey& other_key() {
  static const TestKey key("key-1");  // same kid, different key
  return key;
}

inline constexpr const char* kProject = "zemlox-test";
inline constexpr const char* kIssuerPrefix = "https://issuer.test/";

struct Event {
  std::string name;
  json payload;
};

class AuthRig {
 public:
  AuthRig()
      : server_([this](const std::string&, const std::string&) {
          std::lock_guard<std::mutex> lock(mu_);
          LoopbackHttp::Answer a;
          a.status = key_set_status;
          a.body = key_set_body;
          if (!delays.empty()) {
            a.delay = delays.front();
            delays.erase(delays.begin());
          }
          return a;
        }),
        dispatcher_(t.app(), auth::command_rows()) {
    key_set_body = key_set({signing_key().jwk()});
    auto st = state();
    st->settings.key_set_url = server_.url("/keys");
    st->settings.issuer_prefix = kIssuerPrefix;
    st->settings.project_id = kProject;
    st->settings.api_root = server_.url("/");
    st->settings.sign_in_page = "https://sign-in.test/login";
    st->settings.key_set_timeout = std::chrono::seconds(5);
    st->settings.probe_timeout = std::chrono::milliseconds(500);
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->data_dir = data_dir().string();
    }
    t.app().add_event_sink([this](const std::string& name, const json& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({name, payload});
    });
  }

  // Workers still verifying end before the rig's parts go.
  ~AuthRig() { t.app().shutdown(); }

  TestApp t;

  // The key-set server's answer (guarded by the rig's lock while requests run).
  int key_set_status = 200;
  std::string key_set_body;
  std::vector<std::chrono::milliseconds> delays;  // one per request, in order
  void set_key_set(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    key_set_status = status;
    key_set_body = std::move(body);
  }
  void delay_next(std::vector<std::chrono::milliseconds> d) {
    std::lock_guard<std::mutex> lock(mu_);
    delays = std::move(d);
  }

  std::shared_ptr<AuthState> state() { return t.app().state<AuthState>(); }
  std::filesystem::path data_dir() { return t.app().paths().data_dir; }
  std::filesystem::path cache_file() { return data_dir() / "auth_cache.json"; }
  std::size_t key_set_requests() const { return server_.requests().size(); }
  LoopbackHttp& server() { return server_; }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits for `n` events in all.
  std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("events did not arrive");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return events();
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    PageCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = Reply([promise](const CommandResult& r) { promise->set_value(r); });
    dispatcher_.handle(std::move(c));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
  }

  // A nonce as the application made it for a sign-in page it opened.
  std::string nonce() {
    const auto r = call("start_sign_in");
    const std::string url = r.value.get<std::string>();
    return url.substr(url.find("nonce=") + 6);
  }

  // Claims of a sound token for this rig (a fresh nonce included).
  json claims() {
    const auto now = auth::unix_now();
    return {{"iss", std::string(kIssuerPrefix) + kProject},
            {"aud", kProject},
            {"sub", "user-1"},
            {"iat", now},
            {"exp", now + 3600},
            {"email", "op@example.com"},
            {"name", "Operator"},
            {"nonce", nonce()}};
  }
  static json header(const std::string& kid = "key-1") { return {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}; }
  std::string token() { return mint_rs256(signing_key(), header(), claims()); }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  LoopbackHttp server_;
  Dispatcher dispatcher_;
};

}  // namespace zx::test

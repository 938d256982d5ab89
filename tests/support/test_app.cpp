#include "support/test_app.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <stdexcept>
#include <unistd.h>

namespace zx::test {

TempDir::TempDir() {
  static std::atomic<int> n{0};
  path_ = std::filesystem::temp_directory_path() /
          ("zemlox-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {
// The sign-in service and the update feed of every test application: a
// loopback port nobody listens on, unless a test chose its own. No test
// reaches outside this machine.
void point_outside_services_at_loopback() {
  for (const auto& [var, value] : {std::pair{"ZEMLOX_AUTH_KEY_SET_URL", "http://127.0.0.1:9/keys"},
                                   {"ZEMLOX_AUTH_API_ROOT", "http://127.0.0.1:9/"},
                                   {"ZEMLOX_AUTH_SIGN_IN_PAGE", "http://127.0.0.1:9/login"},
                                   {"ZEMLOX_UPDATE_SERVER", "http://127.0.0.1:9"}}) {
    ::setenv(var, value, 0);
  }
}
}  // namespace

TestApp::TestApp(Wiring wiring) : main_(std::make_shared<QueueMainThread>()) {
  point_outside_services_at_loopback();
  AppPaths paths;
  paths.data_dir = dir_.path() / "data" / kBundleId;
  paths.cache_dir = dir_.path() / "cache" / kBundleId;
  paths.temp_dir = dir_.path() / "tmp";
  std::filesystem::create_directories(paths.temp_dir);
  app_ = std::make_unique<App>(main_, paths, 2, 8);
  handles_ = create_and_register_states(app_->states());
  if (wiring == Wiring::Full) assemble_application(*app_);
  dispatcher_ = std::make_unique<Dispatcher>(*app_, command_table());
}

TestApp::~TestApp() { app_->shutdown(); }

CommandResult TestApp::call(const std::string& name, json args, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  PageCall c;
  c.name = name;
  c.args = std::move(args);
  c.reply = Reply([promise](const CommandResult& r) { promise->set_value(r); });
  dispatcher_->handle(std::move(c));
  // Main-thread work posted by a body runs here while we wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    main_->run_pending();
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer from " + name);
  }
  CommandResult r = future.get();
  // An answer written as text reads as the page would read it.
  if (r.ok && r.value_text) r.value = json::parse(*r.value_text);
  return r;
}

}  // namespace zx::test

// A core application for tests: temporary folders, every shared state
// registered, the real command table, and a call() that waits for the reply.
#pragma once

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace zx::test {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestApp {
 public:
  // Whether the application's outputs and receiver staging are wired as at
  // start-up; a test that stands in its own outputs asks for none.
  enum class Wiring { Full, NoOutputs };
  explicit TestApp(Wiring wiring = Wiring::Full);
  ~TestApp();

  App& app() { return *app_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  ServerHandles& handles() { return handles_; }
  QueueMainThread& main() { return *main_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Dispatches on this thread (standing in for the main thread) and waits
  // for the answer.
  CommandResult call(const std::string& name, json args = json::object(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TempDir dir_;
  std::shared_ptr<QueueMainThread> main_;
  std::unique_ptr<App> app_;
  ServerHandles handles_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace zx::test

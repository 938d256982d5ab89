// The command dispatcher: finds a page call's command by name, checks its
// arguments, runs the body on the main thread (main commands, inside the
// call) or on the task pool (task commands), and answers exactly once.
// Bodies that wait on something outside (CommandEntry::waits_outside) hold
// at most all but one thread of their pool; the calls beyond that wait in
// line, holding no thread, until one of them ends.
#pragma once

#include "core/command.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zx {

class Dispatcher {
 public:
  Dispatcher(App& app, std::vector<CommandEntry> table);
  // Calls still waiting in line for a thread are dropped unanswered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // For a command name: runs it and returns true. For any other name:
  // returns false and leaves the call untouched. Main commands must be
  // dispatched on the main thread.
  bool dispatch(PageCall& call);

  // As dispatch, and answers unknown names with the unknown-command error.
  void handle(PageCall call);

  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& table() const { return table_; }

  static std::string unknown_command_error(const std::string& name);
  // Whether the arguments fit the entry; else the argument error.
  static Expected<void> check_args(const CommandEntry& entry, const json& args);

 private:
  void run(const CommandEntry& entry, PageCall call);
  // Posts `job` to `pool` when a thread may wait outside, else queues it.
  void post_outside(bool background, std::function<void()> job);

  struct OutsideLine {
    std::size_t free = 0;
    std::deque<std::function<void()>> waiting;
  };
  // Shared with the running bodies: a body that answered may end after the
  // dispatcher is gone, and it still gives its slot back here.
  struct Outside {
    std::mutex mu;
    bool closed = false;
    OutsideLine lines[2];  // the task pool's, the background pool's
  };
  static void outside_done(const std::shared_ptr<Outside>& outside, boost::asio::io_context& pool,
                           bool background);
  App& app_;
  std::shared_ptr<Outside> outside_ = std::make_shared<Outside>();
  std::vector<CommandEntry> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace zx

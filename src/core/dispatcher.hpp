// The command dispatcher: finds a page call's command by name, checks its
// arguments, runs the body on the main thread (main commands, inside the
// call) or on the task pool (task commands), and answers exactly once.
#pragma once

#include "core/command.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zx {

class Dispatcher {
 public:
  Dispatcher(App& app, std::vector<CommandEntry> table);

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

  App& app_;
  std::vector<CommandEntry> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace zx

// What every command shares: argument kinds, validated arguments, results,
// the one-shot reply, and the builders of the rows each module lists its
// commands with.
#pragma once

#include "common/expected.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zx {

using json = nlohmann::ordered_json;
class App;

enum class ArgKind {
  Text,      // JSON string
  Int,       // JSON integer
  UInt,      // JSON integer >= 0
  Float,     // any JSON number
  Bool,      // JSON boolean
  TextList,  // array of strings
  Bytes,     // array of integers 0..255
  Bounds,    // integers x, y (i32), width, height (u32): object or array of four
};

const char* arg_kind_name(ArgKind k);

// What a value of the right kind must also be: nullopt when it is, else the
// text the page gets as the command's error (it names the argument in the
// operator's words).
using ArgRule = std::function<std::optional<std::string>(const json& value)>;

struct ArgSpec {
  std::string key;  // camelCase
  ArgKind kind;
  bool optional = false;
  ArgRule rule;  // none: every value of the kind
};

// Rules the dispatcher holds an argument to after its kind.
namespace arg_rules {
// An integer from `min` to `max`: "Video bit rate 0 is out of range (100000
// to 100000000 bit/s)" for what "Video bit rate" and unit "bit/s".
ArgRule in_range(std::string what, std::int64_t min, std::int64_t max, std::string unit);
// A text with no control character (C0, DEL or C1): the name of a file or
// folder a command writes, or an address it connects to, in which such a
// character is never meant (no dialog shows it, and in a log line or a
// program's arguments it ends the name early): "Save path contains a
// control character (tab, U+0009)" for what "Save path".
ArgRule without_control_characters(std::string what);
}  // namespace arg_rules

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// Checks `value` against `kind`; the error says what was expected.
Expected<void> check_arg_kind(const json& value, ArgKind kind);

// The page's arguments after validation against the command's ArgSpecs:
// every accessor below may assume the key has the declared kind.
class Args {
 public:
  Args() : obj_(json::object()) {}
  explicit Args(json obj) : obj_(std::move(obj)) {}

  bool has(const std::string& key) const;  // present and not null
  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  std::int64_t integer(const std::string& key) const;
  std::optional<std::int64_t> opt_integer(const std::string& key) const;
  double number(const std::string& key) const;
  std::optional<double> opt_number(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::vector<std::string> text_list(const std::string& key) const;
  std::vector<std::uint8_t> bytes(const std::string& key) const;
  Bounds bounds(const std::string& key) const;
  const json& raw() const { return obj_; }

 private:
  json obj_;
};

// A command's answer: a JSON value, or the error text the page receives.
// A large value is written as JSON text while it is built (never held as a
// tree); that text goes to the page as it stands. The text is handed over
// once: the one reply that delivers it may take it (PageBridge::envelope
// does, to wrap it in place).
struct CommandResult {
  bool ok = true;
  json value;         // with ok
  std::string error;  // without
  std::shared_ptr<std::string> value_text;  // with ok: the value as JSON text, in place of `value`

  static CommandResult Ok(json v = nullptr) { return CommandResult{true, std::move(v), {}, nullptr}; }
  static CommandResult OkText(std::string json_text) {
    return CommandResult{true, nullptr, {}, std::make_shared<std::string>(std::move(json_text))};
  }
  static CommandResult Err(std::string e) { return CommandResult{false, nullptr, std::move(e), nullptr}; }
};

// One-shot reply: the first answer goes to the page; later ones are dropped.
class Reply {
 public:
  using Sink = std::function<void(const CommandResult&)>;
  Reply() = default;
  explicit Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

  // True for the call that delivered the answer.
  bool operator()(const CommandResult& r) const {
    if (!state_) return false;
    bool expected = false;
    if (!state_->answered.compare_exchange_strong(expected, true)) return false;
    auto sink = std::move(state_->sink);
    if (sink) sink(r);
    return true;
  }
  bool answered() const { return state_ && state_->answered.load(); }

 private:
  struct State {
    std::atomic<bool> answered{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

// A call from a page: command name, arguments, calling window, reply.
struct PageCall {
  std::string name;
  json args = json::object();
  std::string window;  // label of the calling window ("" for the control socket)
  Reply reply;
};

// A body answers at once (Sync) or later through the reply (Async).
using SyncBody = std::function<CommandResult(App&, const Args&)>;
using AsyncBody = std::function<void(App&, const Args&, Reply)>;

// Background: the task pool's low-priority twin, for work nobody watches
// happen (imports, conversions, update checks) that may wait while the
// outputs' drawing and encoding want the processors (App::background_pool).
enum class Runs { Main, Task, Background };

struct CommandEntry {
  std::string name;
  Runs runs;
  std::vector<ArgSpec> args;
  std::variant<SyncBody, AsyncBody> body;
  // The body waits on something outside the application (a tool program, a
  // dialog the operator may leave open): such bodies together never hold
  // every thread of their pool, so the others (an import) still run.
  bool waits_outside = false;
};

// The answer of a command whose work this build does not contain yet:
// "<name>: not available in this build".
CommandResult not_available(const std::string& name);

// Builders of command rows: one row per command, as
//   on_main("get_monitor_list", {}, cmd::get_monitor_list)
//   on_task("check_for_update", {req("force", ArgKind::Bool)}, not_built("check_for_update"))
namespace rows {
inline ArgSpec req(const char* key, ArgKind kind, ArgRule rule = {}) {
  return ArgSpec{key, kind, false, std::move(rule)};
}
inline ArgSpec opt(const char* key, ArgKind kind, ArgRule rule = {}) {
  return ArgSpec{key, kind, true, std::move(rule)};
}
// Runs on the main thread, inside the call.
inline CommandEntry on_main(const char* name, std::vector<ArgSpec> args, std::variant<SyncBody, AsyncBody> body) {
  return CommandEntry{name, Runs::Main, std::move(args), std::move(body)};
}
// Runs on the task pool.
inline CommandEntry on_task(const char* name, std::vector<ArgSpec> args, std::variant<SyncBody, AsyncBody> body) {
  return CommandEntry{name, Runs::Task, std::move(args), std::move(body)};
}
// Runs on the background pool, below the application's priority.
inline CommandEntry on_background(const char* name, std::vector<ArgSpec> args, std::variant<SyncBody, AsyncBody> body) {
  return CommandEntry{name, Runs::Background, std::move(args), std::move(body)};
}
// Marks a row whose body waits on a program or the operator (see
// CommandEntry::waits_outside).
inline CommandEntry waits_outside(CommandEntry e) {
  e.waits_outside = true;
  return e;
}
// The body of a command this build does not contain yet.
inline SyncBody not_built(const char* name) {
  return [name](App&, const Args&) { return not_available(name); };
}
}  // namespace rows

}  // namespace zx

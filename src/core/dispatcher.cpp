/*
 * Routes a page call from its name to its body. dispatch picks the thread: inline for main
 * commands, a plain post to a pool for the others, or post_outside for those that wait outside.
 * Each route ends in run, which checks the arguments before calling the body. A job sent through
 * post_outside must be followed by outside_done, which hands its slot on or gives it back; both
 * work on the shared Outside state under its mutex.
 */
#include "core/dispatcher.hpp"

#include "common/text.hpp"
#include "core/app.hpp"

#include <boost/asio/post.hpp>

#include <exception>

namespace zx {

namespace {
// Threads of a pool that bodies waiting outside may hold at once.
std::size_t outside_slots(std::size_t threads) { return threads > 1 ? threads - 1 : 1; }
}  // namespace

Dispatcher::Dispatcher(App& app, std::vector<CommandEntry> table) : app_(app), table_(std::move(table)) {
  // The index stores positions in table_ under views of names, so table_ must not be reordered or
  // resized once this loop has run.
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (!index_.emplace(table_[i].name, i).second) fatal("command listed twice: " + table_[i].name);
  }
  // A pool of four threads gets three slots, which leaves one for commands that do not wait; a
  // pool of one still gets one slot, or its waiting commands would never start.
  outside_->lines[0].free = outside_slots(app_.task_thread_count());
  outside_->lines[1].free = outside_slots(app_.background_thread_count());
}

Dispatcher::~Dispatcher() {
  std::deque<std::function<void()>> dropped[2];
  {
    std::lock_guard<std::mutex> lock(outside_->mu);
    outside_->closed = true;
    // A queued job holds a reference to the Outside that contains it, so leaving it in line would
    // keep both alive forever. Swapping the jobs out breaks that ring, and they are destroyed only
    // after the lock is released.
    for (int i = 0; i < 2; ++i) dropped[i].swap(outside_->lines[i].waiting);
  }
}

void Dispatcher::post_outside(bool background, std::function<void()> job) {
  auto& pool = background ? app_.background_pool() : app_.blocking_pool();
  {
    std::lock_guard<std::mutex> lock(outside_->mu);
    OutsideLine& line = outside_->lines[background ? 1 : 0];
    // With three slots, the first three jobs are posted and the fourth waits; free stays at zero
    // while anything is in line.
    if (line.free == 0) {
      line.waiting.push_back(std::move(job));
      return;
    }
    --line.free;
  }
  boost::asio::post(pool, std::move(job));
}

void Dispatcher::outside_done(const std::shared_ptr<Outside>& outside, boost::asio::io_context& pool,
                              bool background) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(outside->mu);
    OutsideLine& line = outside->lines[background ? 1 : 0];
    if (outside->closed || line.waiting.empty()) {
      // free rises only when nobody takes the slot over; after closing, the line is empty and
      // nothing more is posted from here.
      ++line.free;
      return;
    }
    next = std::move(line.waiting.front());
    line.waiting.pop_front();
  }
  // The slot passes to the next in line.
  boost::asio::post(pool, std::move(next));
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

std::string Dispatcher::unknown_command_error(const std::string& name) {
  return "Unknown command: " + name;
}

Expected<void> Dispatcher::check_args(const CommandEntry& entry, const json& args) {
  if (!args.is_object() && !args.is_null()) {
    return Unexpected{"Invalid arguments for command " + entry.name + ": expected an object"};
  }
  for (const auto& def : entry.args) {
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(def.key);
      if (it != args.end()) v = &*it;
    }
    // An absent key, a null value and null arguments as a whole all count as missing.
    if (v == nullptr || v->is_null()) {
      if (def.optional) continue;
      return Unexpected{"Missing argument \"" + def.key + "\" for command " + entry.name};
    }
    if (auto fits = check_arg_kind(*v, def.kind); !fits.ok()) {
      return Unexpected{"Invalid argument \"" + def.key + "\" for command " + entry.name + ": " + fits.error()};
    }
    if (def.rule) {
      if (auto refused = def.rule(*v)) return Unexpected{std::move(*refused)};
    }
  }
  return {};
}

void Dispatcher::run(const CommandEntry& entry, PageCall call) {
  if (auto fits = check_args(entry, call.args); !fits.ok()) {
    call.reply(CommandResult::Err(fits.error()));
    return;
  }
  Args args(call.args.is_object() ? call.args : json::object());
  try {
    if (const auto* sync = std::get_if<SyncBody>(&entry.body)) {
      call.reply((*sync)(app_, args));
    } else {
      std::get<AsyncBody>(entry.body)(app_, args, call.reply);
    }
  } catch (const std::exception& e) {
    log_line("[Dispatcher]", entry.name + " failed: " + e.what());
    call.reply(CommandResult::Err(entry.name + " failed: " + e.what()));
  }
}

bool Dispatcher::dispatch(PageCall& call) {
  const CommandEntry* entry = find(call.name);
  // The call is moved only after the lookup succeeds, so handle can still use its name and reply
  // on false.
  if (!entry) return false;
  if (entry->runs == Runs::Main) {
    run(*entry, std::move(call));
  } else if (entry->waits_outside) {
    const bool background = entry->runs == Runs::Background;
    auto& pool = background ? app_.background_pool() : app_.blocking_pool();
    // Once the body has answered, the dispatcher may be gone: only the
    // shared line is touched after it.
    post_outside(background, [this, entry, background, &pool, outside = outside_, c = std::move(call)]() mutable {
      run(*entry, std::move(c));
      outside_done(outside, pool, background);
    });
  } else {
    auto& pool = entry->runs == Runs::Background ? app_.background_pool() : app_.blocking_pool();
    boost::asio::post(pool, [this, entry, c = std::move(call)]() mutable {
      run(*entry, std::move(c));
    });
  }
  return true;
}

void Dispatcher::handle(PageCall call) {
  if (!dispatch(call)) call.reply(CommandResult::Err(unknown_command_error(call.name)));
}

}  // namespace zx

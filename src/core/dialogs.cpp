/*
 * Keeps a queue of open dialogs and matches each with the callback that takes its answer. Opening
 * one appends an entry and tells the observer; answer() serves the front entry, and dismiss_all()
 * empties the queue. The mutex guards the queue and the observer but is released before a callback
 * runs, so callbacks may use the board again. The headless dialogs sit on top and pass answers on
 * to the main thread, except for the modal one, which blocks its caller.
 */
#include "core/dialogs.hpp"

#include <algorithm>
#include <future>

namespace zx {

std::string file_dialog_title(const FileDialogRequest& req) {
  if (!req.title.empty()) return req.title;
  // Save wins over folder when a request sets both.
  if (req.save) return "Save File";
  return req.folder ? "Select Folder" : "Open File";
}

void DialogBoard::set_observer(Observer obs) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(obs);
}

bool DialogBoard::has_observer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(observer_);
}

std::uint64_t DialogBoard::open(const DialogRequest& req, Answer answer) {
  Observer obs;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_++;
    // The entry is queued before the observer hears of it, so an observer that answers straight
    // away finds the dialog.
    open_.push_back(Entry{id, req.buttons, std::move(answer)});
    obs = observer_;
  }
  if (obs) {
    nlohmann::ordered_json p;
    p["title"] = req.title;
    p["message"] = req.message;
    p["buttons"] = req.buttons;
    obs("dialog", p);
  }
  return id;
}

std::uint64_t DialogBoard::open(const FileDialogRequest& req, Answer answer) {
  Observer obs;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_++;
    // A file dialog has no buttons, so answer() with a label returns false for it; it has to be
    // answered without one.
    open_.push_back(Entry{id, {}, std::move(answer)});
    obs = observer_;
  }
  if (obs) {
    nlohmann::ordered_json p;
    p["title"] = file_dialog_title(req);
    p["save"] = req.save;
    if (req.folder) p["folder"] = true;  // a folder picker
    nlohmann::ordered_json filters = nlohmann::ordered_json::array();
    for (const auto& f : req.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    p["filters"] = filters;
    obs("file-dialog", p);
  }
  return id;
}

void DialogBoard::close(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The callback is dropped without being called, and an id already answered changes nothing.
  open_.remove_if([id](const Entry& e) { return e.id == id; });
}

bool DialogBoard::answer(const std::optional<std::string>& label, int index, const std::optional<std::string>& path) {
  Answer a;
  int button = index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_.empty()) return false;
    if (label) {
      // A label that is none of the dialog's buttons answers nothing: the
      // dialog stays open rather than taking a button nobody pressed.
      const auto& buttons = open_.front().buttons;
      const auto it = std::find(buttons.begin(), buttons.end(), *label);
      if (it == buttons.end()) return false;
      // The label's position replaces the index passed in: with buttons "Yes" and "No", the label
      // "No" gives 1. Without a label the index goes through unchecked.
      button = int(it - buttons.begin());
    }
    // Taking the entry out under the lock is what keeps its callback to one call: a simultaneous
    // answer() or dismiss_all() no longer finds it.
    Entry e = std::move(open_.front());
    open_.pop_front();
    a = std::move(e.answer);
  }
  if (a) a(button, path);
  return true;
}

void DialogBoard::dismiss_all() {
  std::list<Entry> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After the swap, a dialog opened by one of the callbacks below lands in the fresh list and
    // stays open.
    all.swap(open_);
  }
  for (auto& e : all) {
    if (e.answer) e.answer(-1, std::nullopt);
  }
}

void HeadlessDialogs::message(const DialogRequest& req, std::function<void(int)> done) {
  if (!board_.has_observer()) {
    main_->post([done] { done(-1); });
    return;
  }
  // The callback holds the main thread by shared pointer and not this object, so it does not
  // depend on the object's lifetime.
  auto main = main_;
  board_.open(req, [main, done](int b, std::optional<std::string>) { main->post([done, b] { done(b); }); });
}

void HeadlessDialogs::file(const FileDialogRequest& req, std::function<void(std::optional<std::string>)> done) {
  if (!board_.has_observer()) {
    main_->post([done] { done(std::nullopt); });
    return;
  }
  auto main = main_;
  board_.open(req, [main, done](int, std::optional<std::string> p) { main->post([done, p] { done(p); }); });
}

int HeadlessDialogs::message_modal(const DialogRequest& req) {
  // With no observer nobody would answer, and the wait below would not end.
  if (!board_.has_observer()) return -1;
  // The answer comes from a run-time thread (the control socket), so waiting
  // here does not need the main thread's queue.
  auto result = std::make_shared<std::promise<int>>();
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved.
  auto fut = result->get_future();
  board_.open(req, [result](int b, std::optional<std::string>) { result->set_value(b); });
  return fut.get();
}

int message_from_worker(MainThread& main, Dialogs& dialogs, const DialogRequest& req) {
  // The request is copied into the closure, but the dialogs are held by reference and must outlive
  // the call.
  auto answer = main.await_answer<int>([&dialogs, req](std::function<void(int)> done) { dialogs.message(req, done); });
  return answer.ok() ? *answer : -1;
}

std::optional<std::string> file_from_worker(MainThread& main, Dialogs& dialogs, const FileDialogRequest& req) {
  auto answer = main.await_answer<std::optional<std::string>>(
      [&dialogs, req](std::function<void(std::optional<std::string>)> done) { dialogs.file(req, done); });
  // Two levels fold into one: a failed wait and a cancelled dialog both come back as nullopt.
  return answer.ok() ? *answer : std::nullopt;
}

}  // namespace zx

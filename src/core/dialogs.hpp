// Dialogs that end-to-end tests can see and answer. Every dialog shown is
// reported to an observer (the control socket) as an event
//   "dialog"      {"title","message","buttons"}
//   "file-dialog" {"title","save","filters"} and "folder": true for a folder picker
// and can be answered through DialogBoard::answer. HeadlessDialogs is the
// Dialogs of the application without windows.
#pragma once

#include "core/main_thread.hpp"
#include "core/platform.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zx {

class DialogBoard {
 public:
  using Observer = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
  // How an open dialog is answered; called at most once, from any thread.
  using Answer = std::function<void(int button, std::optional<std::string> path)>;

  void set_observer(Observer obs);
  bool has_observer() const;

  // Registers an open dialog and reports it. Returns its id.
  std::uint64_t open(const DialogRequest& req, Answer answer);
  std::uint64_t open(const FileDialogRequest& req, Answer answer);
  // The dialog was answered by other means (the user).
  void close(std::uint64_t id);
  // Answers the oldest open dialog: by button label when given, else by
  // index; a file dialog takes `path`. False when none is open.
  bool answer(const std::optional<std::string>& label, int index, const std::optional<std::string>& path);
  // Dismisses every open dialog (-1, no path): nobody waits past shut-down.
  void dismiss_all();

 private:
  struct Entry {
    std::uint64_t id;
    std::vector<std::string> buttons;
    Answer answer;
  };
  mutable std::mutex mu_;
  Observer observer_;
  std::list<Entry> open_;
  std::uint64_t next_ = 1;
};

// A file dialog's title: the one asked for, else what it does ("Open
// File", "Save File", "Select Folder"), so that no chooser is untitled.
std::string file_dialog_title(const FileDialogRequest& req);

// Without windows: a dialog waits for an answer through the board; with no
// observer there is nobody to ask and it is dismissed at once (-1, no path).
class HeadlessDialogs final : public Dialogs {
 public:
  explicit HeadlessDialogs(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}
  DialogBoard& board() override { return board_; }

  void message(const DialogRequest& req, std::function<void(int)> done) override;
  void file(const FileDialogRequest& req, std::function<void(std::optional<std::string>)> done) override;
  int message_modal(const DialogRequest& req) override;

 private:
  std::shared_ptr<MainThread> main_;
  DialogBoard board_;
};

// From a worker thread: shows the dialog on the main thread and waits for
// the operator's answer (shut-down dismisses open dialogs, so the wait ends).
// The button chosen, -1 when dismissed or when it could not be shown.
int message_from_worker(MainThread& main, Dialogs& dialogs, const DialogRequest& req);
// The path chosen; nullopt when cancelled or when it could not be shown.
std::optional<std::string> file_from_worker(MainThread& main, Dialogs& dialogs, const FileDialogRequest& req);

}  // namespace zx

/*
 * Lets a worker thread ask the user something: the dialog is posted to the main thread, and the
 * worker blocks on a future that the dialog's callback fills.
 */
#include "import/dialog_wait.hpp"

#include "lib/app.hpp"

#include <future>
#include <memory>

namespace zx {

std::optional<std::string> wait_for_file_dialog(App& app, const FileDialogRequest& req) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return std::nullopt;
  // Shared because a promise cannot be copied, while the callback that captures it may be.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  app.main_thread().post([dialogs, req, chosen] {
    dialogs->file(req, [chosen](std::optional<std::string> path) { chosen->set_value(std::move(path)); });
  });
  // Blocks until the callback has run, so the main thread must not call this: it would wait for
  // itself.
  return answer.get();
}

int wait_for_message_dialog(App& app, const DialogRequest& req) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return -1;
  auto chosen = std::make_shared<std::promise<int>>();
  auto answer = chosen->get_future();
  app.main_thread().post([dialogs, req, chosen] {
    dialogs->message(req, [chosen](int button) { chosen->set_value(button); });
  });
  return answer.get();
}

}  // namespace zx

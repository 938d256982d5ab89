// Small platform services the core uses besides the windows: dialogs, the
// system opener and a few system queries. native/ implements them; the core
// has stand-ins for running without windows and tests use fakes.
#pragma once

#include "common/expected.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zx {

class DialogBoard;

// A message dialog. `buttons` in display order; the answer is the index of
// the button chosen, or -1 when the dialog was dismissed without a choice.
struct DialogRequest {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::vector<std::string> buttons = {"OK"};
  // Label of the window that owns the dialog; empty, or no such window: the
  // active window.
  std::string parent{};
};

struct FileFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // {"png", "jpg"}
};

// An open, save or folder dialog. The answer is the chosen path, or nullopt.
struct FileDialogRequest {
  bool save = false;
  bool folder = false;  // choose a folder (open only); the answer is its path
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;  // save dialogs
  std::string default_dir;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog; `done` runs once, on the main thread, with the answer.
  // Call on the main thread.
  virtual void message(const DialogRequest& req, std::function<void(int button)> done) = 0;
  virtual void file(const FileDialogRequest& req, std::function<void(std::optional<std::string>)> done) = 0;
  // Shows the dialog and returns its answer; the main thread keeps serving
  // events meanwhile. Call on the main thread.
  virtual int message_modal(const DialogRequest& req) = 0;
  // Brings the open message dialog titled `title` to the front; false when
  // none is open. Call on the main thread.
  virtual bool bring_forward(const std::string& title) {
    (void)title;
    return false;
  }

  // Every dialog shown is registered here, so that end-to-end tests can see
  // and answer it (core/dialogs.hpp).
  virtual DialogBoard& board() = 0;
};

// The system's opener: default browser, file manager, default application.
class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler without waiting for it.
  virtual Expected<void> open_url(const std::string& url) = 0;
  virtual Expected<void> open_path(const std::string& path) = 0;
};

// A top-level window of this process as the window system lists it.
struct SystemWindow {
  std::uint32_t id = 0;
  std::int64_t pid = 0;
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
};

// Queries answered by the platform. Callable from any thread.
class SystemHost {
 public:
  virtual ~SystemHost() = default;
  // The description of the default audio output; nullopt when unknown.
  virtual std::optional<std::string> default_output_description() = 0;
  // Every top-level window the window system knows (on and off screen);
  // nullopt when the list cannot be read.
  virtual std::optional<std::vector<SystemWindow>> window_list() = 0;
  // Installed font family names (unsorted, may repeat). Throws on failure.
  virtual std::vector<std::string> font_families() = 0;
  // The user's videos folder.
  virtual std::string videos_dir() = 0;
};

}  // namespace zx

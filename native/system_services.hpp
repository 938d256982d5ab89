// Platform services besides the windows: dialogs (GTK), the system opener
// (GIO), system queries (PulseAudio, X11, fontconfig) and the screen-saver
// inhibit over the session bus.
#pragma once

#include "core/dialogs.hpp"
#include "core/platform.hpp"
#include "core/process_shim.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace zx::native {

// Puts a dialog in a window group of its own. A grab it takes (a modal flag,
// gtk_dialog_run) then holds only that group: the application's windows keep
// their pointer and keys while any dialog is open. Main thread.
void keep_to_itself(GtkWindow* dialog);

// The application's own menu shortcuts (Ctrl+Q, Ctrl+, …) act from the
// dialog too: a dialog belongs to no application window, so the menu's
// accelerators would not reach it. Main thread.
void pass_app_shortcuts(GtkWindow* dialog);

// Widens a dialog so that its title reads whole in the title bar, whatever
// short text it holds. Main thread.
void fit_title(GtkWindow* dialog);

// Message dialogs are never modal: a notice or question stops no window's
// controls (their answers arrive through callbacks).
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}
  void message(const DialogRequest& req, std::function<void(int)> done) override;
  void file(const FileDialogRequest& req, std::function<void(std::optional<std::string>)> done) override;
  int message_modal(const DialogRequest& req) override;
  bool bring_forward(const std::string& title) override;
  DialogBoard& board() override { return board_; }
  // Finds a window by label for a dialog's parent (main thread).
  void set_window_lookup(std::function<GtkWindow*(const std::string&)> lookup) { lookup_ = std::move(lookup); }

 private:
  GtkWidget* build(const DialogRequest& req);
  std::shared_ptr<MainThread> main_;
  std::function<GtkWindow*(const std::string&)> lookup_;
  DialogBoard board_;
};

class GioOpener final : public Opener {
 public:
  Expected<void> open_url(const std::string& url) override;
  Expected<void> open_path(const std::string& path) override;
};

class LinuxSystemHost final : public SystemHost {
 public:
  std::optional<std::string> default_output_description() override;
  std::optional<std::vector<SystemWindow>> window_list() override;
  std::vector<std::string> font_families() override;
  std::string videos_dir() override;
};

// org.freedesktop.ScreenSaver on the session bus, when there is one.
class DbusScreenSaverInhibitor final : public ScreenSaverInhibitor {
 public:
  bool inhibit(const std::string& application, const std::string& reason) override;
  void uninhibit() override;

 private:
  std::mutex mu_;
  guint32 cookie_ = 0;
  bool held_ = false;
};

}  // namespace zx::native

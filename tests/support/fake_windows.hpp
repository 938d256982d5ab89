// A window system in memory for the tests of everything above the platform:
// windows by label with their state, a log of every call ("op label detail",
// such as "set_position receiver 1920,0"), failures on demand, handlers that
// a test fires by hand, and scripted dialogs.
//
// It acts as the real windows do: close runs the close handlers and closes
// the window unless one keeps it, destroy closes at once, focus gives the
// focus, an operation on a missing window answers "no window <label>".
// Every call is logged, also one that fails.
#pragma once

#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "core/platform.hpp"
#include "media/states.hpp"
#include "shell/shell_state.hpp"
#include "core/window_host.hpp"
#include "shell/windows.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx::test {

struct FakeWindow {
  bool visible = false;
  bool full_screen = false;
  bool on_top = false;  // keep-above: the raised level
  bool minimized = false;
  bool maximized = false;
  double x = 0, y = 0, width = 800, height = 600;  // logical
  std::string url{};                               // page path as navigated ("baseball/receiver.html")
  std::string title{};
  std::vector<std::string> scripts{};  // evaluated scripts
  bool decorated = true;
  WindowBackground background = WindowBackground::Dark;
  std::vector<std::function<bool()>> close_handlers{};
  std::vector<std::function<void()>> focus_handlers{};
};

class FakeWindows final : public WindowHost {
 public:
  // ---- set-up ----
  FakeWindow& add(const std::string& label, FakeWindow w = {});
  // The fourteen windows of the configuration, hidden but for "main".
  void add_configured_windows();
  // Gone without a trace: no handler runs, nothing is logged.
  void remove(const std::string& label);
  // The displays, in enumeration order, as given: no display is marked
  // primary unless the test marks it. Their scale is `scale`.
  void set_displays(std::vector<Monitor> d);
  void set_displays(const std::vector<DisplayRecord>& d);
  // "label:operation" (such as "receiver:set_position", or "extra:create" for
  // a window that cannot be built) fails with `error`.
  void fail(const std::string& what, std::string error) { failures_[what] = std::move(error); }
  double scale = 1.0;  // of every window and display
  bool monitor_of_fails = false;
  std::optional<std::string> focused;  // the window with the keyboard focus
  bool app_hidden = false;

  // ---- events, as the window system would send them ----
  // Runs the close handlers as the close button would; true when it closed.
  bool request_close(const std::string& label);
  void fire_focus(const std::string& label);
  void fire_displays_changed();
  void fire_activated(const std::string& label);

  // ---- inspection ----
  FakeWindow& at(const std::string& label) { return windows_.at(label); }
  std::vector<std::string> log() const;
  // The operations on one window, as "op detail".
  std::vector<std::string> log_of(const std::string& label) const;
  // How often `entry` stands in the log.
  std::size_t count(const std::string& entry) const;
  void clear_log();

  // ---- WindowHost ----
  std::vector<std::string> labels() const override { return order_; }
  bool exists(const std::string& label) const override { return windows_.count(label) > 0; }
  std::optional<WindowState> state(const std::string& label) const override;
  WindowError create(const WindowDef& def) override;
  WindowError navigate(const std::string& label, const std::string& url) override;
  WindowError eval(const std::string& label, const std::string& script) override;
  void eval_with_result(const std::string& label, const std::string& script,
                        std::function<void(bool, const nlohmann::ordered_json&)> done) override;
  WindowError show(const std::string& label) override;
  WindowError hide(const std::string& label) override;
  WindowError focus(const std::string& label) override;
  WindowError minimize(const std::string& label) override;
  WindowError unminimize(const std::string& label) override;
  WindowError unmaximize(const std::string& label) override;
  WindowError close(const std::string& label) override;
  WindowError begin_move_drag(const std::string& label, int x, int y) override {
    return op("drag", label, std::to_string(x) + "," + std::to_string(y));
  }
  WindowError destroy(const std::string& label) override;
  WindowError set_title(const std::string& label, const std::string& title) override;
  WindowError set_position(const std::string& label, int x, int y) override;
  WindowError set_size(const std::string& label, int width, int height) override;
  WindowError center(const std::string& label) override;
  WindowError set_fullscreen(const std::string& label, bool on) override;
  WindowError set_keep_above(const std::string& label, bool on) override;
  WindowError set_decorations(const std::string& label, bool on) override;
  WindowError set_background(const std::string& label, WindowBackground bg) override;
  WindowError order_below(const std::string& label, const std::string& above) override;
  WindowError raise(const std::string& label) override;
  std::vector<Monitor> monitors() const override;
  std::optional<std::size_t> monitor_of(const std::string& label) const override;
  void hide_app() override;
  void unhide_app() override;
  std::optional<std::string> focused_window() const override { return focused; }
  void on_close_requested(const std::string& label, std::function<bool()> handler) override;
  void on_focus(const std::string& label, std::function<void()> handler) override;
  void on_displays_changed(std::function<void()> handler) override { display_handlers_.push_back(std::move(handler)); }
  void on_app_activated(std::function<void(const std::string&)> handler) override {
    activation_handlers_.push_back(std::move(handler));
  }

 private:
  // Logs "op label detail" and answers the failure set for it, if any.
  WindowError op(const std::string& name, const std::string& label, const std::string& detail = "");
  void log_line(std::string line);

  mutable std::mutex mu_;  // guards the display list and the log
  std::vector<Monitor> displays_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> log_;
  std::vector<std::string> hidden_by_app_;
  std::vector<std::function<void()>> display_handlers_;
  std::vector<std::function<void(const std::string&)>> activation_handlers_;
};

// Message dialogs answered by script: `answer` for every dialog, after
// `while_open` has run (standing in for commands served meanwhile). With
// `hold`, a message dialog stays open (its answer in `open`) until the test
// answers it.
class FakeDialogs final : public Dialogs {
 public:
  std::vector<DialogRequest> shown;
  int answer = 0;
  std::function<void()> while_open;
  bool hold = false;
  std::vector<std::function<void(int)>> open;
  std::vector<std::string> brought_forward;

  void message(const DialogRequest& req, std::function<void(int)> done) override {
    shown.push_back(req);
    if (hold) {
      open.push_back(std::move(done));
      return;
    }
    if (while_open) while_open();
    done(answer);
  }
  bool bring_forward(const std::string& title) override {
    brought_forward.push_back(title);
    return !open.empty();
  }
  void file(const FileDialogRequest&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  int message_modal(const DialogRequest& req) override {
    shown.push_back(req);
    if (while_open) while_open();
    return answer;
  }
  DialogBoard& board() override { return board_; }

 private:
  DialogBoard board_;
};

// Installs `w` as the application's windows (and `d` as its dialogs).
void install(App& app, const std::shared_ptr<FakeWindows>& w, FakeDialogs* d = nullptr);

// A non-null handle of an output type this build does not define yet, so a
// state reads as busy; never dereferenced.
template <typename T>
std::shared_ptr<T> busy_handle() {
  static int token = 0;
  return std::shared_ptr<T>(std::make_shared<int>(0), reinterpret_cast<T*>(&token));
}

// The master preview's and the camera's controls (media/states.hpp),
// recording each call as "stop", "restart" or "autostart" in `calls`; a stop
// also ends the running preview.
class FakePreviewControl final : public MasterPreviewControl {
 public:
  FakePreviewControl(App& app, std::vector<std::string>& calls) : app_(app), calls_(calls) {}
  void stop() override {
    calls_.push_back("stop");
    app_.state<MasterPreviewState>()->running.reset();
  }
  void restart() override { calls_.push_back("restart"); }
  void autostart() override { calls_.push_back("autostart"); }

 private:
  App& app_;
  std::vector<std::string>& calls_;
};

class FakeCameraControl final : public CameraControl {
 public:
  int stops = 0;
  void stop() override { ++stops; }
};

// Display records in logical points.
DisplayRecord display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                      bool primary);
// A display as the window system lists it, `top_reserved` points at its top
// taken by a panel.
Monitor monitor(std::uint32_t id, int x, int y, int w, int h, bool primary, int top_reserved = 0);

}  // namespace zx::test

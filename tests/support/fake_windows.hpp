// A window system and display list in memory: windows by label with their
// state, a log of every operation, failures on demand.
#pragma once

#include "lib/app.hpp"
#include "lib/shell_services.hpp"
#include "lib/windows.hpp"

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
  bool on_top = false;
  bool raised = false;  // above the menu bar
  bool minimized = false;
  bool maximized = false;
  double x = 0, y = 0, width = 800, height = 600;  // logical
  std::string url;                                 // path as navigated ("/baseball/receiver.html")
  std::string title;
  std::vector<std::string> scripts;  // evaluated scripts other than navigations
};

class FakeWindows final : public WindowOps, public DisplaySource {
 public:
  // ---- set-up ----
  FakeWindow& add(const std::string& label, FakeWindow w = {});
  // The fourteen windows of the configuration, hidden but for "main".
  void add_configured_windows();
  void set_displays(std::vector<DisplayRecord> d);
  void fail_displays(std::string error);
  // "label:operation" (such as "receiver:set_position") fails with `error`.
  void fail(const std::string& what, std::string error) { failures_[what] = std::move(error); }
  double scale = 1.0;
  std::optional<std::string> create_error;
  std::optional<std::string> primary_error;
  bool current_monitor_fails = false;

  // ---- inspection ----
  FakeWindow& at(const std::string& label) { return windows_.at(label); }
  std::vector<std::string> log() const;
  std::vector<std::string> log_of(const std::string& label) const;
  void clear_log();

  // ---- DisplaySource ----
  Listed<std::vector<DisplayRecord>> displays() override;

  // ---- WindowOps ----
  bool exists(const std::string& label) override { return windows_.count(label) > 0; }
  std::vector<std::string> labels() override { return order_; }
  std::optional<bool> is_visible(const std::string& label) override;
  std::optional<bool> is_full_screen(const std::string& label) override;
  std::optional<std::string> url(const std::string& label) override;
  std::optional<PhysicalSize> outer_size(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  std::optional<PhysicalMonitor> current_monitor(const std::string& label) override;
  Listed<std::vector<PhysicalMonitor>> monitors() override;
  Listed<std::optional<PhysicalMonitor>> primary_monitor() override;
  WinError eval(const std::string& label, const std::string& script) override;
  WinError show(const std::string& label) override;
  WinError hide(const std::string& label) override;
  WinError focus(const std::string& label) override;
  WinError unminimize(const std::string& label) override;
  WinError unmaximize(const std::string& label) override;
  WinError center(const std::string& label) override;
  WinError set_title(const std::string& label, const std::string& title) override;
  WinError set_size(const std::string& label, double width, double height) override;
  WinError set_position(const std::string& label, double x, double y) override;
  WinError set_physical_size(const std::string& label, std::uint32_t w, std::uint32_t h) override;
  WinError set_physical_position(const std::string& label, std::int32_t x, std::int32_t y) override;
  WinError set_full_screen(const std::string& label, bool on) override;
  WinError set_always_on_top(const std::string& label, bool on) override;
  WinError create(const NewWindow& spec) override;
  void raise_above_menubar(const std::string& label) override;
  void restore_normal_level(const std::string& label) override;
  void log_state(const std::string& label, const std::string& tag) override;

 private:
  // Logs "op label detail" and answers the failure set for it, if any.
  WinError op(const std::string& name, const std::string& label, const std::string& detail = "");
  PhysicalMonitor physical(const DisplayRecord& d) const;

  mutable std::mutex mu_;  // guards the display list and the log (the watcher reads from other threads)
  std::vector<DisplayRecord> displays_;
  std::optional<std::string> display_error_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> log_;
};

// Installs `w` as the application's windows and display source.
void install(App& app, const std::shared_ptr<FakeWindows>& w);

// A non-null handle of an output type this build does not define yet, so a
// state reads as busy; never dereferenced.
template <typename T>
std::shared_ptr<T> busy_handle() {
  static int token = 0;
  return std::shared_ptr<T>(std::make_shared<int>(0), reinterpret_cast<T*>(&token));
}

// Display records in logical points.
DisplayRecord display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                      bool primary);

}  // namespace zx::test

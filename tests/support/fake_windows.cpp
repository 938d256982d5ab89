/*
 * Implements a window host that keeps windows as records and writes operations to a text log, so
 * tests can check both the order of calls and the resulting state. Operations on an existing
 * window go through op, which logs the attempt, then applies a failure set by the test, then
 * checks that the window exists; the record changes only if op succeeds. The mutex covers the log
 * and the display list, but not the window records. Handlers are stored per window or per host and
 * run on the thread that fires them.
 */
#include "support/fake_windows.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace zx::test {

namespace {

// Prints whole numbers without decimals, so 600.0 gives "600" and log entries can be written by
// hand in tests; 0.5 stays "0.5". The size limit keeps the cast to long long in range.
std::string num(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::ostringstream o;
  o << v;
  return o.str();
}

// eval compares scripts with this text character by character, so a blanking script worded
// differently would leave the recorded address unchanged.
constexpr const char* kBlankPage = "window.location.replace('about:blank');";

}  // namespace

DisplayRecord display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                      bool primary) {
  return {.id = id, .x = x, .y = y, .width = w, .height = h, .is_primary = primary};
}

Monitor monitor(std::uint32_t id, int x, int y, int w, int h, bool primary, int top_reserved) {
  // The work area loses top_reserved from its top: 30 on a display 1080 high at y 0 gives work_y
  // 30 and work_height 1050, with the width untouched.
  return {.id = id, .name = {}, .x = x, .y = y, .width = w, .height = h, .work_x = x, .work_y = y + top_reserved,
          .work_width = w, .work_height = h - top_reserved, .primary = primary};
}

FakeWindow& FakeWindows::add(const std::string& label, FakeWindow w) {
  // Replacing a window keeps its place in the creation order and avoids listing the label twice.
  if (!windows_.count(label)) order_.push_back(label);
  windows_[label] = std::move(w);
  // Returns the stored record, since the parameter has just been moved from.
  return windows_[label];
}

// Fills in the records through add, not create, so the log is still empty when a test starts.
void FakeWindows::add_configured_windows() {
  struct Row {
    const char* label;
    const char* url;
    const char* title;
    double w, h;
  };
  const Row rows[] = {
      {"main", "launcher.html", "Zemlox-QTV", 1200, 600},
      {"receiver", "baseball/receiver.html", "Zemlox-QTV Receiver", 1920, 1080},
      {"receiver2", "baseball/receiver.html?output=2", "Zemlox-QTV Output 2", 1920, 1080},
      {"about", "about.html", "About ZEMLOX.LIVE", 480, 300},
      {"settings", "settings.html", "Preferences", 720, 700},
      {"shortcuts-config", "shortcuts-config.html", "Keyboard Shortcuts Config", 680, 750},
      {"layout-editor", "layout-editor.html", "Layout Editor", 900, 620},
      {"sponsor", "media-controller/sponsor-display.html", "Sponsor Display", 420, 850},
      {"intro-controller", "baseball/intro-controller.html", "Intro Controller", 900, 700},
      {"formation", "football/formation_football.html", "Formation Utility", 1100, 900},
      {"controller", "baseball/controller.html", "Zemlox-QTV Controller", 1150, 1000},
      {"output", "output.html", "Output Manager", 420, 1000},
      {"table-telop", "table-telop/table-controller.html", "Table Overlay", 1080, 800},
      {"media-controller", "media-controller/media-controller.html", "Media Controller", 600, 900},
  };
  for (const auto& r : rows) {
    FakeWindow w;
    w.url = r.url;
    w.title = r.title;
    w.width = r.w;
    w.height = r.h;
    w.visible = std::string(r.label) == "main";
    // The prefix test matches both receiver and receiver2, which start far outside ordinary
    // displays.
    if (std::string(r.label).rfind("receiver", 0) == 0) w.x = w.y = 30000;
    add(r.label, w);
  }
}

void FakeWindows::remove(const std::string& label) {
  windows_.erase(label);
  order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
  // Focus is dropped along with the window, so no later query names a window that is gone.
  if (focused == label) focused.reset();
}

void FakeWindows::set_displays(std::vector<Monitor> d) {
  std::lock_guard<std::mutex> lock(mu_);
  displays_ = std::move(d);
}

void FakeWindows::set_displays(const std::vector<DisplayRecord>& d) {
  std::vector<Monitor> list;
  for (const auto& r : d) {
    list.push_back(monitor(r.id, r.x, r.y, static_cast<int>(r.width), static_cast<int>(r.height), r.is_primary));
  }
  // Hands over to the other overload, which takes the lock. Locking here as well would deadlock,
  // as the mutex is not recursive.
  set_displays(std::move(list));
}

bool FakeWindows::request_close(const std::string& label) {
  auto it = windows_.find(label);
  // An unknown label gives false, the same answer as a window whose handler refused to close.
  if (it == windows_.end()) return false;
  // Copy: a handler may add handlers or close other windows.
  auto handlers = it->second.close_handlers;
  for (auto& h : handlers) {
    if (!h()) return false;
  }
  remove(label);
  return true;
}

void FakeWindows::fire_focus(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Copied for the same reason as the close handlers: the call may change the list being walked.
  auto handlers = it->second.focus_handlers;
  for (auto& h : handlers) h();
}

void FakeWindows::fire_displays_changed() {
  auto handlers = display_handlers_;
  for (auto& h : handlers) h();
}

void FakeWindows::fire_activated(const std::string& label) {
  auto handlers = activation_handlers_;
  for (auto& h : handlers) h(label);
}

std::vector<std::string> FakeWindows::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  return log_;
}

// Entries read "operation label detail"; this picks those of one label and leaves the label out.
// "set_position receiver 1920,0" gives "set_position 1920,0", and "show receiver" gives "show".
std::vector<std::string> FakeWindows::log_of(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : log_) {
    auto sp = l.find(' ');
    // Entries without a label, such as "hide_app", have no space and are passed over.
    if (sp == std::string::npos) continue;
    auto sp2 = l.find(' ', sp + 1);
    // The label is cut out whole before comparing, so asking for "receiver" does not return
    // entries of "receiver2".
    if (l.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1) == label) {
      out.push_back(sp2 == std::string::npos ? l.substr(0, sp) : l.substr(0, sp) + l.substr(sp2));
    }
  }
  return out;
}

std::size_t FakeWindows::count(const std::string& entry) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), entry));
}

void FakeWindows::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void FakeWindows::log_line(std::string line) {
  // Takes the lock itself, so callers must not already hold it.
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(std::move(line));
}

// The name serves as the log word and as part of the failure key, so changing one means changing
// the tests that use either. For example, full screen on the receiver fails under
// "receiver:full_screen".
WindowError FakeWindows::op(const std::string& name, const std::string& label, const std::string& detail) {
  // Logged before both checks, so attempts that fail appear in the log too.
  log_line(name + " " + label + (detail.empty() ? "" : " " + detail));
  if (auto it = failures_.find(label + ":" + name); it != failures_.end()) return Unexpected{it->second};
  if (!windows_.count(label)) return Unexpected{std::string("no window " + label)};
  return {};
}

std::optional<WindowState> FakeWindows::state(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const FakeWindow& w = it->second;
  WindowState s;
  s.label = label;
  s.url = w.url == "about:blank" ? w.url : "zemlox://app/" + w.url;
  s.title = w.title;
  // Rounded, not cut off: 455.5 becomes 456.
  s.x = static_cast<int>(std::lround(w.x));
  s.y = static_cast<int>(std::lround(w.y));
  s.width = static_cast<int>(std::lround(w.width));
  s.height = static_cast<int>(std::lround(w.height));
  s.scale = scale;
  s.visible = w.visible;
  s.fullscreen = w.full_screen;
  s.keep_above = w.on_top;
  s.minimized = w.minimized;
  s.decorated = w.decorated;
  s.focused = focused == label;
  return s;
}

WindowError FakeWindows::create(const WindowDef& def) {
  // The position is written only if the definition has one. The test looks at x alone and then
  // reads y, so a definition must set both or neither.
  log_line("create " + def.label + " " + def.url + " " + num(def.width) + "x" + num(def.height) +
           (def.x ? " at " + num(*def.x) + "," + num(*def.y) : ""));
  // A failure set by the test wins over the duplicate check, and either one leaves the records
  // untouched.
  if (auto it = failures_.find(def.label + ":create"); it != failures_.end()) return Unexpected{it->second};
  if (exists(def.label)) return Unexpected{std::string("a window labelled " + def.label + " already exists")};
  FakeWindow w;
  w.url = def.url;
  w.title = def.title;
  w.width = def.width;
  w.height = def.height;
  w.x = def.x.value_or(0);
  w.y = def.y.value_or(0);
  w.visible = def.visible;
  w.decorated = def.decorations;
  w.background = def.transparent ? WindowBackground::Transparent : WindowBackground::Dark;
  add(def.label, w);
  return {};
}

WindowError FakeWindows::navigate(const std::string& label, const std::string& url) {
  auto e = op("navigate", label, url);
  // Indexing is fine only after op succeeded: for an unknown label it would create an empty
  // window. The other setters follow the same rule.
  if (e.ok()) windows_[label].url = url;
  return e;
}

WindowError FakeWindows::eval(const std::string& label, const std::string& script) {
  auto e = op("eval", label, script);
  if (e.ok()) {
    windows_[label].scripts.push_back(script);
    // Scripts are not run. This one is recognised because it replaces the page, and tests need to
    // see the address change.
    if (script == kBlankPage) windows_[label].url = "about:blank";
  }
  return e;
}

void FakeWindows::eval_with_result(const std::string& label, const std::string& script,
                                   std::function<void(bool, const nlohmann::ordered_json&)> done) {
  auto e = eval(label, script);
  // The callback runs before this function returns, with a null result even on success.
  done(e.ok(), nullptr);
}

WindowError FakeWindows::show(const std::string& label) {
  auto e = op("show", label);
  // Leaves the minimized flag alone; a window comes back fully only after unminimize as well.
  if (e.ok()) windows_[label].visible = true;
  return e;
}

WindowError FakeWindows::hide(const std::string& label) {
  auto e = op("hide", label);
  if (e.ok()) windows_[label].visible = false;
  return e;
}

WindowError FakeWindows::focus(const std::string& label) {
  auto e = op("focus", label);
  // Records the label without looking at whether the window is visible or minimized.
  if (e.ok()) focused = label;
  return e;
}

WindowError FakeWindows::minimize(const std::string& label) {
  auto e = op("minimize", label);
  if (e.ok()) windows_[label].minimized = true;
  return e;
}

WindowError FakeWindows::unminimize(const std::string& label) {
  auto e = op("unminimize", label);
  if (e.ok()) windows_[label].minimized = false;
  return e;
}

WindowError FakeWindows::unmaximize(const std::string& label) {
  auto e = op("unmaximize", label);
  if (e.ok()) windows_[label].maximized = false;
  return e;
}

// As the close button: the handlers may keep the window.
WindowError FakeWindows::close(const std::string& label) {
  auto e = op("close", label);
  // The result of the close request is not passed on: close reports success even when a handler
  // keeps the window, so use exists() to learn the outcome.
  if (e.ok()) request_close(label);
  return e;
}

WindowError FakeWindows::destroy(const std::string& label) {
  auto e = op("destroy", label);
  // No close handler is asked here, unlike close.
  if (e.ok()) remove(label);
  return e;
}

WindowError FakeWindows::center(const std::string& label) { return op("center", label); }

WindowError FakeWindows::set_decorations(const std::string& label, bool on) {
  auto e = op("decorations", label, on ? "on" : "off");
  if (e.ok()) windows_[label].decorated = on;
  return e;
}

WindowError FakeWindows::set_background(const std::string& label, WindowBackground bg) {
  auto e = op("background", label, bg == WindowBackground::Dark ? "dark" : "clear");
  if (e.ok()) windows_[label].background = bg;
  return e;
}

WindowError FakeWindows::order_below(const std::string& label, const std::string& above) {
  auto e = op("below", label, above);
  // Checked after op, so the attempt is in the log even when the reference window is missing.
  if (e.ok() && !exists(above)) return Unexpected{"no window " + above};
  return e;
}
WindowError FakeWindows::raise(const std::string& label) { return op("raise", label); }

WindowError FakeWindows::set_title(const std::string& label, const std::string& title) {
  auto e = op("title", label, title);
  if (e.ok()) windows_[label].title = title;
  return e;
}

WindowError FakeWindows::set_size(const std::string& label, int width, int height) {
  auto e = op("set_size", label, num(width) + "x" + num(height));
  if (e.ok()) {
    windows_[label].width = width;
    windows_[label].height = height;
  }
  return e;
}

WindowError FakeWindows::set_position(const std::string& label, int x, int y) {
  auto e = op("set_position", label, num(x) + "," + num(y));
  if (e.ok()) {
    windows_[label].x = x;
    windows_[label].y = y;
  }
  return e;
}

WindowError FakeWindows::set_fullscreen(const std::string& label, bool on) {
  auto e = op("full_screen", label, on ? "on" : "off");
  if (e.ok()) windows_[label].full_screen = on;
  return e;
}

WindowError FakeWindows::set_keep_above(const std::string& label, bool on) {
  auto e = op("on_top", label, on ? "on" : "off");
  if (e.ok()) windows_[label].on_top = on;
  return e;
}

std::vector<Monitor> FakeWindows::monitors() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Monitor> out = displays_;
  // The scale is put on the copy at each call, so a test that changes it sees the new value on the
  // next read, for every display.
  for (auto& m : out) m.scale = scale;
  return out;
}

std::optional<std::size_t> FakeWindows::monitor_of(const std::string& label) const {
  // Lets a test act out a host that cannot tell which display a window is on.
  if (monitor_of_fails) return std::nullopt;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const auto& w = it->second;
  // The centre decides. A window 1920 wide at x -1880 has its centre at -920, so with displays
  // starting at 0 it is on none, although a strip of it still shows.
  const double cx = w.x + w.width / 2, cy = w.y + w.height / 2;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < displays_.size(); ++i) {
    const auto& d = displays_[i];
    // Left and top edges belong to the display, right and bottom ones do not, so a centre on the
    // border of two adjoining displays matches just one.
    if (d.x <= cx && cx < d.x + d.width && d.y <= cy && cy < d.y + d.height) return i;
  }
  return std::nullopt;
}

// Minimises the visible windows and brings those back.
void FakeWindows::hide_app() {
  log_line("hide_app");
  app_hidden = true;
  // Starts a new list, so a repeated hide does not add labels twice.
  hidden_by_app_.clear();
  for (auto& [label, w] : windows_) {
    if (!w.visible) continue;
    hidden_by_app_.push_back(label);
    // Only the minimized flag changes; visible stays true, which is also how a second hide_app
    // finds the window again.
    w.minimized = true;
  }
}

void FakeWindows::unhide_app() {
  log_line("unhide_app");
  app_hidden = false;
  for (const auto& label : hidden_by_app_) {
    // Looked up again because a window may have been removed while the app was hidden.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = false;
  }
  hidden_by_app_.clear();
}

void FakeWindows::on_close_requested(const std::string& label, std::function<bool()> handler) {
  // A handler for an unknown label is dropped; indexing instead would create the window.
  if (auto it = windows_.find(label); it != windows_.end()) it->second.close_handlers.push_back(std::move(handler));
}

void FakeWindows::on_focus(const std::string& label, std::function<void()> handler) {
  if (auto it = windows_.find(label); it != windows_.end()) it->second.focus_handlers.push_back(std::move(handler));
}

void install(App& app, const std::shared_ptr<FakeWindows>& w, FakeDialogs* d) {
  // The app receives a raw pointer, so the caller has to keep the shared pointer alive while the
  // app uses the windows.
  app.set_windows(w.get());
  // Without dialogs the app keeps whatever it had before.
  if (d) app.set_dialogs(d);
}

}  // namespace zx::test

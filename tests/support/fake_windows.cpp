#include "support/fake_windows.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>

namespace zx::test {

namespace {

std::string num(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::ostringstream o;
  o << v;
  return o.str();
}

constexpr const char* kNavigatePrefix = "window.location.replace(";

}  // namespace

DisplayRecord display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                      bool primary) {
  DisplayRecord d;
  d.id = id;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.is_primary = primary;
  return d;
}

FakeWindow& FakeWindows::add(const std::string& label, FakeWindow w) {
  if (!windows_.count(label)) order_.push_back(label);
  windows_[label] = std::move(w);
  return windows_[label];
}

void FakeWindows::add_configured_windows() {
  struct Row {
    const char* label;
    const char* url;
    const char* title;
    double w, h;
  };
  const Row rows[] = {
      {"main", "/launcher.html", "Zemlox-QTV", 1200, 600},
      {"receiver", "/baseball/receiver.html", "Zemlox-QTV Receiver", 1920, 1080},
      {"receiver2", "/baseball/receiver.html?output=2", "Zemlox-QTV Output 2", 1920, 1080},
      {"about", "/about.html", "About ZEMLOX.LIVE", 480, 300},
      {"settings", "/settings.html", "Preferences", 720, 700},
      {"shortcuts-config", "/shortcuts-config.html", "Keyboard Shortcuts Config", 680, 750},
      {"layout-editor", "/layout-editor.html", "Layout Editor", 900, 620},
      {"sponsor", "/media-controller/sponsor-display.html", "Sponsor Display", 420, 850},
      {"intro-controller", "/baseball/intro-controller.html", "Intro Controller", 900, 700},
      {"formation", "/football/formation_football.html", "Formation Utility", 1100, 900},
      {"controller", "/baseball/controller.html", "Zemlox-QTV Controller", 1150, 1000},
      {"output", "/output.html", "Output Manager", 420, 1000},
      {"table-telop", "/table-telop/table-controller.html", "Table Overlay", 1080, 800},
      {"media-controller", "/media-controller/media-controller.html", "Media Controller", 600, 900},
  };
  for (const auto& r : rows) {
    FakeWindow w;
    w.url = r.url;
    w.title = r.title;
    w.width = r.w;
    w.height = r.h;
    w.visible = std::string(r.label) == "main";
    if (std::string(r.label).rfind("receiver", 0) == 0) w.x = w.y = 30000;
    add(r.label, w);
  }
}

void FakeWindows::set_displays(std::vector<DisplayRecord> d) {
  std::lock_guard<std::mutex> lock(mu_);
  displays_ = std::move(d);
  display_error_.reset();
}

void FakeWindows::fail_displays(std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  display_error_ = std::move(error);
}

std::vector<std::string> FakeWindows::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<std::string> FakeWindows::log_of(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : log_) {
    auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    auto sp2 = l.find(' ', sp + 1);
    if (l.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1) == label) {
      out.push_back(sp2 == std::string::npos ? l.substr(0, sp) : l.substr(0, sp) + l.substr(sp2));
    }
  }
  return out;
}

void FakeWindows::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

Listed<std::vector<DisplayRecord>> FakeWindows::displays() {
  std::lock_guard<std::mutex> lock(mu_);
  if (display_error_) return Listed<std::vector<DisplayRecord>>::fail(*display_error_);
  return Listed<std::vector<DisplayRecord>>::ok(displays_);
}

WinError FakeWindows::op(const std::string& name, const std::string& label, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(name + " " + label + (detail.empty() ? "" : " " + detail));
  if (auto it = failures_.find(label + ":" + name); it != failures_.end()) return it->second;
  if (!windows_.count(label)) return std::string("window not found: " + label);
  return std::nullopt;
}

PhysicalMonitor FakeWindows::physical(const DisplayRecord& d) const {
  PhysicalMonitor m;
  m.x = static_cast<std::int32_t>(d.x * scale);
  m.y = static_cast<std::int32_t>(d.y * scale);
  m.width = static_cast<std::uint32_t>(d.width * scale);
  m.height = static_cast<std::uint32_t>(d.height * scale);
  m.scale = scale;
  return m;
}

std::optional<bool> FakeWindows::is_visible(const std::string& label) {
  if (failures_.count(label + ":is_visible") || !exists(label)) return std::nullopt;
  return windows_[label].visible;
}

std::optional<bool> FakeWindows::is_full_screen(const std::string& label) {
  if (failures_.count(label + ":is_full_screen") || !exists(label)) return std::nullopt;
  return windows_[label].full_screen;
}

std::optional<std::string> FakeWindows::url(const std::string& label) {
  if (!exists(label)) return std::nullopt;
  return "zemlox://app" + windows_[label].url;
}

std::optional<PhysicalSize> FakeWindows::outer_size(const std::string& label) {
  if (failures_.count(label + ":outer_size") || !exists(label)) return std::nullopt;
  const auto& w = windows_[label];
  return PhysicalSize{static_cast<std::uint32_t>(w.width * scale), static_cast<std::uint32_t>(w.height * scale)};
}

std::optional<double> FakeWindows::scale_factor(const std::string& label) {
  if (!exists(label)) return std::nullopt;
  return scale;
}

std::optional<PhysicalMonitor> FakeWindows::current_monitor(const std::string& label) {
  if (current_monitor_fails || !exists(label)) return std::nullopt;
  const auto& w = windows_[label];
  const double cx = w.x + w.width / 2, cy = w.y + w.height / 2;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& d : displays_) {
    if (d.x <= cx && cx < d.x + static_cast<double>(d.width) && d.y <= cy && cy < d.y + static_cast<double>(d.height)) {
      return physical(d);
    }
  }
  return std::nullopt;
}

Listed<std::vector<PhysicalMonitor>> FakeWindows::monitors() {
  std::lock_guard<std::mutex> lock(mu_);
  if (display_error_) return Listed<std::vector<PhysicalMonitor>>::fail(*display_error_);
  std::vector<PhysicalMonitor> out;
  for (const auto& d : displays_) out.push_back(physical(d));
  return Listed<std::vector<PhysicalMonitor>>::ok(out);
}

Listed<std::optional<PhysicalMonitor>> FakeWindows::primary_monitor() {
  if (primary_error) return Listed<std::optional<PhysicalMonitor>>::fail(*primary_error);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& d : displays_) {
    if (d.is_primary) return Listed<std::optional<PhysicalMonitor>>::ok(physical(d));
  }
  return Listed<std::optional<PhysicalMonitor>>::ok(std::nullopt);
}

WinError FakeWindows::eval(const std::string& label, const std::string& script) {
  if (script.rfind(kNavigatePrefix, 0) == 0) {
    // The argument is a JSON string literal, or the fixed 'about:blank'.
    std::string arg = script.substr(std::string(kNavigatePrefix).size());
    arg = arg.substr(0, arg.rfind(')'));
    std::string target;
    if (arg == "'about:blank'") {
      target = "about:blank";
    } else {
      target = nlohmann::json::parse(arg).get<std::string>();
    }
    auto e = op("navigate", label, target);
    if (!e) windows_[label].url = target;
    return e;
  }
  auto e = op("eval", label, script);
  if (!e) windows_[label].scripts.push_back(script);
  return e;
}

WinError FakeWindows::show(const std::string& label) {
  auto e = op("show", label);
  if (!e) windows_[label].visible = true;
  return e;
}

WinError FakeWindows::hide(const std::string& label) {
  auto e = op("hide", label);
  if (!e) windows_[label].visible = false;
  return e;
}

WinError FakeWindows::focus(const std::string& label) { return op("focus", label); }

WinError FakeWindows::unminimize(const std::string& label) {
  auto e = op("unminimize", label);
  if (!e) windows_[label].minimized = false;
  return e;
}

WinError FakeWindows::unmaximize(const std::string& label) {
  auto e = op("unmaximize", label);
  if (!e) windows_[label].maximized = false;
  return e;
}

WinError FakeWindows::center(const std::string& label) { return op("center", label); }

WinError FakeWindows::set_title(const std::string& label, const std::string& title) {
  auto e = op("title", label, title);
  if (!e) windows_[label].title = title;
  return e;
}

WinError FakeWindows::set_size(const std::string& label, double width, double height) {
  auto e = op("set_size", label, num(width) + "x" + num(height));
  if (!e) {
    windows_[label].width = width;
    windows_[label].height = height;
  }
  return e;
}

WinError FakeWindows::set_position(const std::string& label, double x, double y) {
  auto e = op("set_position", label, num(x) + "," + num(y));
  if (!e) {
    windows_[label].x = x;
    windows_[label].y = y;
  }
  return e;
}

WinError FakeWindows::set_physical_size(const std::string& label, std::uint32_t w, std::uint32_t h) {
  auto e = op("set_physical_size", label, num(w) + "x" + num(h));
  if (!e) {
    windows_[label].width = w / scale;
    windows_[label].height = h / scale;
  }
  return e;
}

WinError FakeWindows::set_physical_position(const std::string& label, std::int32_t x, std::int32_t y) {
  auto e = op("set_physical_position", label, num(x) + "," + num(y));
  if (!e) {
    windows_[label].x = x / scale;
    windows_[label].y = y / scale;
  }
  return e;
}

WinError FakeWindows::set_full_screen(const std::string& label, bool on) {
  auto e = op("full_screen", label, on ? "on" : "off");
  if (!e) windows_[label].full_screen = on;
  return e;
}

WinError FakeWindows::set_always_on_top(const std::string& label, bool on) {
  auto e = op("on_top", label, on ? "on" : "off");
  if (!e) windows_[label].on_top = on;
  return e;
}

WinError FakeWindows::create(const NewWindow& spec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back("create " + spec.label + " " + spec.url + " " + num(spec.width) + "x" + num(spec.height) +
                   (spec.x ? " at " + num(*spec.x) + "," + num(*spec.y) : ""));
  }
  if (create_error) return create_error;
  FakeWindow w;
  w.url = "/" + spec.url;
  w.title = spec.title;
  w.width = spec.width;
  w.height = spec.height;
  w.x = spec.x.value_or(0);
  w.y = spec.y.value_or(0);
  w.visible = true;
  add(spec.label, w);
  return std::nullopt;
}

void FakeWindows::raise_above_menubar(const std::string& label) {
  if (!op("raise", label)) windows_[label].raised = true;
}

void FakeWindows::restore_normal_level(const std::string& label) {
  if (!op("restore_level", label)) windows_[label].raised = false;
}

void FakeWindows::log_state(const std::string& label, const std::string& tag) { op("log_state", label, tag); }

void install(App& app, const std::shared_ptr<FakeWindows>& w) {
  auto& s = shell_services(app);
  s.windows = w;
  s.displays = w;
}

}  // namespace zx::test

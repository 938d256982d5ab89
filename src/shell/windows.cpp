/*
 * Translates between the logical points the WindowHost works in and the physical pixels used for
 * placement. Window queries read one state snapshot from the host by label and fall back to a
 * neutral answer when there is none; monitor queries pass displays through to_physical. The
 * setters go the other way: they bring the value to whole points and return the host's error
 * unchanged. The label rules at the end work on text alone and touch no window.
 */
#include "shell/windows.hpp"

#include "core/app.hpp"
#include "core/window_host.hpp"

#include <algorithm>
#include <cmath>

namespace zx {

namespace {

// Position is scaled along with size: at scale 2, a display 1440 points wide at x = 1440 becomes
// 2880 pixels wide at x = 2880. A scale of 0 or less counts as 1.
PhysicalMonitor to_physical(const Monitor& m) {
  const double s = m.scale > 0 ? m.scale : 1.0;
  PhysicalMonitor p;
  p.x = static_cast<std::int32_t>(std::lround(m.x * s));
  p.y = static_cast<std::int32_t>(std::lround(m.y * s));
  p.width = static_cast<std::uint32_t>(std::lround(m.width * s));
  p.height = static_cast<std::uint32_t>(std::lround(m.height * s));
  p.scale = s;
  return p;
}

int whole(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

Expected<std::vector<DisplayRecord>> list_displays(App& app) {
  WindowHost* w = app.windows();
  if (!w) return Unexpected{"No displays: the application runs without windows"};
  std::vector<DisplayRecord> out;
  for (const auto& m : w->monitors()) {
    DisplayRecord d;
    d.id = m.id;
    d.x = m.x;
    d.y = m.y;
    // A negative size would wrap to a huge unsigned value in the cast, so it becomes 0 first.
    d.width = static_cast<std::uint32_t>(std::max(0, m.width));
    d.height = static_cast<std::uint32_t>(std::max(0, m.height));
    d.is_primary = m.primary;
    out.push_back(d);
  }
  return out;
}

bool window_visible(WindowHost& w, const std::string& label) {
  auto s = w.state(label);
  return s && s->visible;
}

bool window_full_screen(WindowHost& w, const std::string& label) {
  auto s = w.state(label);
  return s && s->fullscreen;
}

double window_scale(WindowHost& w, const std::string& label) {
  auto s = w.state(label);
  return s && s->scale > 0 ? s->scale : 1.0;
}

std::optional<PhysicalSize> window_outer_size(WindowHost& w, const std::string& label) {
  auto s = w.state(label);
  if (!s) return std::nullopt;
  const double k = s->scale > 0 ? s->scale : 1.0;
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(std::max(0, s->width) * k)),
                      static_cast<std::uint32_t>(std::lround(std::max(0, s->height) * k))};
}

std::optional<PhysicalMonitor> window_monitor(WindowHost& w, const std::string& label) {
  auto i = w.monitor_of(label);
  if (!i) return std::nullopt;
  const auto mons = w.monitors();
  // The index and the list come from two separate calls, so the index is checked before it is
  // used.
  if (*i >= mons.size()) return std::nullopt;
  return to_physical(mons[*i]);
}

std::vector<PhysicalMonitor> physical_monitors(WindowHost& w) {
  std::vector<PhysicalMonitor> out;
  for (const auto& m : w.monitors()) out.push_back(to_physical(m));
  return out;
}

std::optional<PhysicalMonitor> physical_primary(WindowHost& w) {
  for (const auto& m : w.monitors()) {
    if (m.primary) return to_physical(m);
  }
  return std::nullopt;
}

WindowError set_physical_position(WindowHost& w, const std::string& label, std::int32_t x,
                                                 std::int32_t y) {
  // The scale is read afresh on each call. At scale 1.5, x = 301 gives 200.67 and is set as 201
  // points.
  const double s = window_scale(w, label);
  return w.set_position(label, whole(x / s), whole(y / s));
}

WindowError set_physical_size(WindowHost& w, const std::string& label, std::uint32_t width,
                                             std::uint32_t height) {
  const double s = window_scale(w, label);
  return w.set_size(label, whole(width / s), whole(height / s));
}

WindowError set_position(WindowHost& w, const std::string& label, double x, double y) {
  return w.set_position(label, whole(x), whole(y));
}

WindowError set_size(WindowHost& w, const std::string& label, double width, double height) {
  return w.set_size(label, whole(width), whole(height));
}

bool win::page_loads_when_needed(std::string_view label) {
  for (const char* l : {kReceiver2, kAbout, kSettings, kShortcutsConfig, kLayoutEditor, kFormation}) {
    if (label == l) return true;
  }
  return false;
}

bool win::is_receiver(std::string_view label) {
  // What follows the stem must be digits or nothing: "receiver" leaves an empty rest, which all_of
  // accepts, and "receiver12" passes, while "receiver-x" does not.
  constexpr std::string_view stem = kReceiver;
  if (label.substr(0, stem.size()) != stem) return false;
  const std::string_view rest = label.substr(stem.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zx

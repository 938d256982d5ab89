/*
 * Works out where windows belong on the displays and moves them there through the window host. The
 * pure rules in the first half compute positions and sizes from the records they are given; the
 * operations read the current displays and windows, apply those rules and set the result, and the
 * commands mostly wrap the operations. Two units meet here: display records, set_position and
 * set_size use logical points, while PhysicalMonitor and the set_physical calls use pixels, with
 * the scale between them. Previews and live outputs hold back move_receiver_to_display, so its
 * callers must stop a preview first.
 */
#include "shell/placement.hpp"

#include "core/app.hpp"
#include "shell/receiver_shim.hpp"
#include "shell/previews.hpp"
#include "core/window_host.hpp"

#include <algorithm>
#include <cmath>

namespace zx {

// ---- Pure rules -----------------------------------------------------------

std::string display_label(const DisplayRecord& d, std::size_t index) {
  if (d.is_primary) return "Main Display (Primary)";
  // The label counts from 1 and the index from 0: index 1 at 1920 by 1080 reads "Display 2
  // (1920×1080)".
  return "Display " + std::to_string(index + 1) + " (" + std::to_string(d.width) + "\u00D7" +
         std::to_string(d.height) + ")";
}

json monitor_info(const DisplayRecord& d, std::size_t index) {
  json m = json::object();
  m["index"] = index;
  m["id"] = std::to_string(d.id);
  m["label"] = display_label(d, index);
  m["x"] = d.x;
  m["y"] = d.y;
  m["width"] = d.width;
  m["height"] = d.height;
  m["is_primary"] = d.is_primary;
  return m;
}

json monitor_list(const std::vector<DisplayRecord>& displays) {
  json out = json::array();
  for (std::size_t i = 0; i < displays.size(); ++i) out.push_back(monitor_info(displays[i], i));
  return out;
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
// It is null only for an empty list.
const DisplayRecord* primary_or_first(const std::vector<DisplayRecord>& displays) {
  for (const auto& d : displays) {
    if (d.is_primary) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

// `given` is a size the caller asks for, `current` the size the window has. The result carries a
// size only when one was given or the current one is too big, so a window that fits keeps its own.
// On a 1280 x 720 display at the origin, an 800 x 600 window wanted at (1480, 30) lands at (470,
// 30), since 1280 - 800 - 10 is 470.
Placement clamp_to_display(const DisplayRecord& d, PointF wanted, std::optional<SizeF> given, SizeF current) {
  const double dx = d.x, dy = d.y, dw = d.width, dh = d.height;
  const SizeF c = given ? *given : current;
  // The minimum wins over the limit on a display too small for both.
  const double tw = std::max(std::min(c.width, dw - 20), 200.0);
  // A display 1080 high allows 1040; one 160 high would allow 120, so the minimum of 150 applies.
  const double th = std::max(std::min(c.height, dh - 40), 150.0);
  Placement p;
  if (given || c.width > dw - 20 || c.height > dh - 40) p.size = SizeF{tw, th};
  // The lower bound wins when the window does not fit.
  p.position.x = std::max(std::min(wanted.x, dx + dw - tw - 10), dx + 10);
  // The top edge keeps 30 points free, the other edges 10.
  p.position.y = std::max(std::min(wanted.y, dy + dh - th - 10), dy + 30);
  return p;
}

std::size_t recommended_receiver_index(const std::vector<DisplayRecord>& displays,
                                       std::optional<PhysicalMonitor> holder) {
  // 0 is also the answer for an empty list, so it does not prove that a display exists.
  if (displays.size() < 2) return 0;
  if (holder) {
    // The holder's centre is brought from pixels to the points of the records: a monitor 3840
    // pixels wide at x 3840 with scale 2 has its centre at 2880, inside a display that spans 1920
    // to 3840. A scale of zero or less counts as 1.
    const double s = holder->scale > 0 ? holder->scale : 1.0;
    // std::round rounds halves away from zero.
    const double cx = std::round((holder->x + holder->width / 2.0) / s);
    const double cy = std::round((holder->y + holder->height / 2.0) / s);
    for (std::size_t i = 0; i < displays.size(); ++i) {
      const auto& d = displays[i];
      // Left and top edges belong to the display, right and bottom edges do not, so a centre on a
      // shared border matches only one of two neighbours.
      if (d.x <= cx && cx < static_cast<double>(d.x) + d.width && d.y <= cy &&
          cy < static_cast<double>(d.y) + d.height) {
        // The receiver goes where the holder is not: a holder on display 0 gives 1, a holder on
        // any other display gives 0, primary or not.
        return i != 0 ? 0 : 1;
      }
    }
  }
  // Reached without a holder, or when its centre lies on none of the displays.
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (!displays[i].is_primary) return i;
  }
  return 0;
}

// `outer` is in pixels and the answer in points. Each axis gets the largest whole coordinate that
// keeps the window's far edge within kX11CoordMax, but no more than kFarOffPosition and no less
// than 0.
PointF far_park_position(std::optional<PhysicalSize> outer, double scale) {
  const double s = scale > 0 ? scale : 1.0;
  // Unknown size: the receivers' own 1920 × 1080 points.
  const double w = outer ? outer->width : 1920 * s;
  const double h = outer ? outer->height : 1080 * s;
  auto axis = [&](double extent) {
    const double limit = std::floor((kX11CoordMax - extent) / s);
    return std::max(0.0, std::min(kFarOffPosition, limit));
  };
  return PointF{axis(w), axis(h)};
}

// A strip of 40 on a display 1920 wide at x 0 gives x 1880, so 40 points of the window stay on
// that display.
PointF strip_park_position(const DisplayRecord& d, double strip) {
  return PointF{static_cast<double>(d.x) + d.width - strip, static_cast<double>(d.y)};
}

// The fit is asked for four times, up to 1.8 s after the move, and looks for the function each
// time, so a page that defines it late is still fitted.
const char* const kFitScript =
    "[100, 400, 900, 1800].forEach(function (ms) { setTimeout(function () {"
    " if (typeof window.fitToScreen === 'function') { window.fitToScreen(); } }, ms); });";

// ---- Operations -----------------------------------------------------------

namespace {

constexpr const char* kCursorReset = "document.body.style.removeProperty('cursor');";

// Logical size of a window, when it can be read.
std::optional<SizeF> logical_size(WindowHost& w, const std::string& label) {
  // A size of zero counts as unknown, so that the caller falls back to kAssumedWindowSize.
  auto s = w.state(label);
  if (!s || s->width <= 0 || s->height <= 0) return std::nullopt;
  return SizeF{static_cast<double>(s->width), static_cast<double>(s->height)};
}

// The path of a page URL (scheme://host/path?query#fragment).
std::string url_path(const std::string& url) {
  std::string rest = url;
  if (auto p = rest.find("://"); p != std::string::npos) {
    rest = rest.substr(p + 3);
    auto slash = rest.find('/');
    rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  }
  auto end = rest.find_first_of("?#");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

}  // namespace

void place_window_on_primary(App& app, const std::string& label, double x, double y, std::optional<SizeF> size) {
  WindowHost* w = app.windows();
  if (!w) return;
  auto displays = list_displays(app);
  const DisplayRecord* target = displays ? primary_or_first(*displays) : nullptr;
  // Without a known display there is nothing to clamp to, so the wanted place and size are set as
  // given.
  if (!target) {
    if (size) set_size(*w, label, size->width, size->height);
    set_position(*w, label, x, y);
    return;
  }
  const SizeF current = logical_size(*w, label).value_or(kAssumedWindowSize);
  const Placement p = clamp_to_display(*target, PointF{x, y}, size, current);
  if (p.size) set_size(*w, label, p.size->width, p.size->height);
  set_position(*w, label, p.position.x, p.position.y);
}

std::size_t recommended_receiver_monitor_index(App& app, const std::vector<DisplayRecord>& displays) {
  if (displays.size() < 2) return 0;
  std::optional<PhysicalMonitor> holder;
  if (WindowHost* w = app.windows()) {
    // The window to keep clear of is the controller, or the main window while no controller
    // exists. With neither, the choice falls to the first display that is not primary.
    const char* label = w->exists(win::kController) ? win::kController
                        : w->exists(win::kMain)     ? win::kMain
                                                    : nullptr;
    if (label) holder = window_monitor(*w, label);
  }
  return recommended_receiver_index(displays, holder);
}

WindowError move_receiver_to_display(App& app, std::size_t index) {
  WindowHost* w = app.windows();
  if (!w) return {};
  // The receiver is only placed while a sport controller is on screen.
  if (!window_visible(*w, win::kController)) return {};
  auto displays = list_displays(app);
  if (!displays) return Unexpected{displays.error()};
  // The index counts only with several displays. With one, the receiver is parked at its edge
  // whatever the index; with none, it stays where it is.
  const std::size_t n = displays->size();
  // A receiver that is being captured is never moved.
  if (n > 1 && (master_preview_running(app) || app.outputs().any_live())) return {};
  if (!w->exists(win::kReceiver)) return {};
  const std::string r = win::kReceiver;
  if (n > 1) {
    if (index >= n) {
      return Unexpected{"Monitor[" + std::to_string(index) + "] not found (detected: " + std::to_string(n) + ")"};
    }
    const DisplayRecord& d = (*displays)[index];
    // A failure to raise, move or resize ends the call before the window is shown and focused.
    if (auto e = w->set_keep_above(r, true); !e.ok()) return e;
    shim::raise_receiver_above_panels(app);
    if (auto e = set_position(*w, r, d.x, d.y); !e.ok()) return e;
    if (auto e = set_size(*w, r, d.width, d.height); !e.ok()) return e;
    w->unminimize(r);
    w->show(r);
    w->focus(r);
    w->eval(r, kFitScript);
    w->eval(r, kCursorReset);
    return {};
  }
  // The receiver gives up its raised level before it is parked, leaving a strip of 40 points at
  // the right edge.
  shim::restore_receiver_level(app);
  if (n == 0) return {};
  const PointF p = strip_park_position(displays->front(), 40);
  return set_position(*w, r, p.x, p.y);
}

void retreat_receiver_window(App& app, std::atomic<bool>& raised) {
  // One exchange: two stops at once park the receiver once.
  if (!raised.exchange(false)) return;
  WindowHost* w = app.windows();
  if (!w || !w->exists(win::kReceiver)) return;
  auto displays = list_displays(app);
  // `raised` is already false here, so a later call does not try again until it has been set once
  // more.
  if (!displays) return;
  const DisplayRecord* d = primary_or_first(*displays);
  if (!d) return;
  const PointF p = strip_park_position(*d, 1);
  set_position(*w, win::kReceiver, p.x, p.y);
}

void park_far_off(App& app, const std::string& label) {
  WindowHost* w = app.windows();
  if (!w) return;
  const PointF p = far_park_position(window_outer_size(*w, label), window_scale(*w, label));
  set_position(*w, label, p.x, p.y);
}

namespace cmd {

CommandResult get_monitor_list(App& app, const Args&) {
  auto displays = list_displays(app);
  if (!displays) return CommandResult::Err(displays.error());
  return CommandResult::Ok(monitor_list(*displays));
}

CommandResult get_recommended_receiver_monitor_index(App& app, const Args&) {
  auto displays = list_displays(app);
  if (!displays) return CommandResult::Err(displays.error());
  return CommandResult::Ok(recommended_receiver_monitor_index(app, *displays));
}

CommandResult move_receiver_to_monitor(App& app, const Args& args) {
  if (auto moved = move_receiver_to_display(app, static_cast<std::size_t>(args.integer("monitorIndex")));
      !moved.ok()) {
    return CommandResult::Err(moved.error());
  }
  return CommandResult::Ok();
}

CommandResult move_receiver_to_target(App& app, const Args& args) {
  // This refusal is an Ok with its own text, so a caller must read the answer to learn that
  // nothing moved.
  if (app.outputs().any_live()) return CommandResult::Ok("live_output");
  auto displays = list_displays(app);
  if (!displays) return CommandResult::Err(displays.error());
  const std::size_t n = displays->size();
  const bool preview_was_running = master_preview_running(app);
  // With several displays move_receiver_to_display does nothing while the preview runs, so the
  // preview has to stop first.
  if (preview_was_running) stop_master_preview(app);
  WindowHost* w = app.windows();
  const bool receiver = w && w->exists(win::kReceiver);
  if (receiver && n < 2 && window_full_screen(*w, win::kReceiver)) w->set_fullscreen(win::kReceiver, false);
  auto moved = move_receiver_to_display(app, static_cast<std::size_t>(args.integer("monitorIndex")));
  // Full screen comes after the move, so that it applies with the receiver in its new place.
  if (receiver && n > 1) w->set_fullscreen(win::kReceiver, true);
  // Restarted even when the move failed.
  if (preview_was_running) restart_master_preview(app);
  if (!moved.ok()) return CommandResult::Err(moved.error());
  return CommandResult::Ok("moved");
}

CommandResult setup_receiver_display(App& app, const Args&) {
  // The shell's display query: without a window system it answers its error.
  if (auto displays = list_displays(app); !displays) return CommandResult::Err(displays.error());
  WindowHost* w = app.windows();
  const std::vector<PhysicalMonitor> list = physical_monitors(*w);
  const std::optional<PhysicalMonitor> primary = physical_primary(*w);
  std::optional<PhysicalMonitor> target;
  if (!primary) {
    // With no primary known, the second monitor in the list is taken as the secondary one.
    if (list.size() >= 2) target = list[1];
  } else {
    for (const auto& m : list) {
      // Monitors are told apart by their origin: the first one that does not start where the
      // primary does is the target.
      if (m.x != primary->x || m.y != primary->y) {
        target = m;
        break;
      }
    }
  }
  if (target && w->exists(win::kReceiver)) {
    set_physical_position(*w, win::kReceiver, target->x, target->y);
    w->set_size(win::kReceiver, 1920, 1080);
  }
  return CommandResult::Ok();
}

CommandResult set_receiver_bounds(App& app, const Args& args) {
  WindowHost* w = app.windows();
  if (!w || !w->exists(win::kReceiver)) return CommandResult::Ok();
  const Bounds b = args.bounds("bounds");
  set_physical_position(*w, win::kReceiver, static_cast<std::int32_t>(b.x), static_cast<std::int32_t>(b.y));
  set_physical_size(*w, win::kReceiver, static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height));
  w->eval(win::kReceiver, kFitScript);
  return CommandResult::Ok();
}

CommandResult reset_window_positions(App& app, const Args&) {
  WindowHost* w = app.windows();
  if (!w) return CommandResult::Ok();
  std::optional<std::string> controller;
  bool studio = false;
  for (const auto& label : w->labels()) {
    // This tests for the prefix, so labels that continue after "controller" count too. The first
    // match is the window placed below, but a studio page in any of them selects the studio
    // layout.
    if (label.rfind("controller", 0) != 0) continue;
    if (!controller) controller = label;
    if (auto s = w->state(label); s && url_path(s->url).find("/studio/") != std::string::npos) studio = true;
  }
  auto place_if_visible = [&](const char* label, double x, double y) {
    // A hidden window of these two stays hidden and unmoved, while the output window and the
    // controller are shown even if they were hidden.
    if (!window_visible(*w, label)) return;
    w->unmaximize(label);
    place_window_on_primary(app, label, x, y);
  };
  place_if_visible(win::kTableTelop, 20, 30);
  place_if_visible(win::kMediaController, 680, 30);
  if (w->exists(win::kOutput)) {
    w->unmaximize(win::kOutput);
    place_window_on_primary(app, win::kOutput, studio ? 1480 : 1200, 30);
    w->show(win::kOutput);
  }
  if (controller) {
    w->unmaximize(*controller);
    // The wanted place is still clamped: the studio y of 860 becomes 470 for a window 600 high on
    // a primary display 1080 high at y 0.
    place_window_on_primary(app, *controller, studio ? 20 : 40, studio ? 860 : 40);
    w->show(*controller);
    // The controller comes last, so that it ends up with the focus.
    w->focus(*controller);
  }
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

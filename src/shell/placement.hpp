// Displays for the pages, the recommended receiver display, receiver moves
// and parking, the operator's window layout, and placement of windows inside
// the primary display. The rules are pure functions; the operations apply
// them through WindowOps.
#pragma once

#include "core/command.hpp"
#include "shell/windows.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zx {

class App;

struct SizeF {
  double width = 0, height = 0;
  bool operator==(const SizeF&) const = default;
};
struct PointF {
  double x = 0, y = 0;
  bool operator==(const PointF&) const = default;
};

// ---- Pure rules -----------------------------------------------------------

// "Main Display (Primary)" or "Display {index+1} ({w}×{h})".
std::string display_label(const DisplayRecord& d, std::size_t index);
// MonitorInfo: index, id, label, x, y, width, height, is_primary (in that order).
json monitor_info(const DisplayRecord& d, std::size_t index);
json monitor_list(const std::vector<DisplayRecord>& displays);

// The display marked primary, else the first; null for an empty list.
const DisplayRecord* primary_or_first(const std::vector<DisplayRecord>& displays);

// Where place_window_on_primary puts a window on display `d`: the position,
// and the size to set (none: leave the size alone).
struct Placement {
  PointF position;
  std::optional<SizeF> size;
  bool operator==(const Placement&) const = default;
};
inline constexpr SizeF kAssumedWindowSize{400, 300};
Placement clamp_to_display(const DisplayRecord& d, PointF wanted, std::optional<SizeF> given, SizeF current);

// Index of the display for the receiver. `holder` is the display that holds
// the controller (or launcher) window, physical pixels; none when unknown.
std::size_t recommended_receiver_index(const std::vector<DisplayRecord>& displays,
                                       std::optional<PhysicalMonitor> holder);

// X11 positions are 16-bit: a window far off every screen must still have
// its whole frame inside the signed 16-bit range.
inline constexpr double kFarOffPosition = 99999;
inline constexpr std::int32_t kX11CoordMax = 32767;
// The far-off park position for a window of `outer` physical pixels at scale
// `scale`, in logical points: (99999, 99999) brought inside the 16-bit range.
PointF far_park_position(std::optional<PhysicalSize> outer, double scale);
// Receiver park spots on a single display (a 40-point strip stays on screen)
// and after streaming stops (one point).
PointF strip_park_position(const DisplayRecord& d, double strip);

// ---- Operations -----------------------------------------------------------

// Puts `label` at (x, y), optionally sized, inside the primary display.
void place_window_on_primary(App& app, const std::string& label, double x, double y,
                             std::optional<SizeF> size = std::nullopt);
// The recommended display for the given list (asks the window system where
// the controller or launcher is).
std::size_t recommended_receiver_monitor_index(App& app, const std::vector<DisplayRecord>& displays);
WindowError move_receiver_to_display(App& app, std::size_t index);
// Parks the receiver with a one-point column on screen, when `raised` was set.
void retreat_receiver_window(App& app, std::atomic<bool>& raised);
// Parks `label` far off every screen.
void park_far_off(App& app, const std::string& label);
// Calls the page's fitToScreen after each new window size.
extern const char* const kFitScript;

namespace cmd {
CommandResult get_monitor_list(App&, const Args&);
CommandResult get_recommended_receiver_monitor_index(App&, const Args&);
CommandResult move_receiver_to_monitor(App&, const Args&);
CommandResult move_receiver_to_target(App&, const Args&);
CommandResult setup_receiver_display(App&, const Args&);
CommandResult set_receiver_bounds(App&, const Args&);
CommandResult reset_window_positions(App&, const Args&);
}  // namespace cmd

}  // namespace zx

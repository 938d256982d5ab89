// Opening and focusing windows by label, sport launch and closing of the
// sport windows, and the second output receiver.
#pragma once

#include "core/command.hpp"
#include "shell/placement.hpp"

#include <string>

namespace zx {

class App;

// ---- Pure rules -----------------------------------------------------------

// `url` with every leading "../" removed.
std::string strip_parent_prefixes(std::string url);
// Top-left corner that centres a window of `size` on a display given in
// physical pixels, in logical points.
PointF centred_on(const PhysicalMonitor& m, SizeF size);

// Pages of the working set for a mode.
struct SportPages {
  std::string controller;
  std::string receiver;
  std::string output;
};
SportPages sport_pages(const std::string& sport);
// Controller height of the sport layout: primary display height − 80,
// clamped to 500..1000; 1000 without a display.
double sport_controller_height(const std::vector<DisplayRecord>* displays);
inline constexpr double kSportControllerWidth = 1150;
// "Zemlox-QTV Controller - " + the mode in upper case (full Unicode mapping).
std::string sport_controller_title(const std::string& sport);
// The text in upper case by the full Unicode mapping (ß becomes SS).
std::string unicode_upper(const std::string& utf8);
// A query value with every byte outside the unreserved set percent-encoded.
std::string query_escape(const std::string& text);
// The display that receives the receiver at launch: the first that is not
// primary (the first when all are); null with fewer than two.
const DisplayRecord* launch_receiver_display(const std::vector<DisplayRecord>& displays);

// Page of the output-2 receiver for a mode, with "?output=2".
std::string receiver2_page(const std::string& sport);

// ---- Operations -----------------------------------------------------------

// Shows, unminimizes and focuses an existing window (navigating the layout
// editor and intro controller to `url`), or builds it. nullopt or the error.
WindowError open_or_focus_window(App& app, const std::string& label, const std::string& url,
                                 const std::string& title, double width, double height);
void launch_sport_windows(App& app, const std::string& sport);
void park_receiver_after_close(App& app);

void activate_receiver2(App& app);
void deactivate_receiver2(App& app);

inline constexpr const char* kHideBodyScript = "document.body.style.opacity = '0';";
inline constexpr const char* kBlankPageScript = "window.location.replace('about:blank');";

namespace cmd {
CommandResult open_new_window(App&, const Args&);
CommandResult launch_app(App&, const Args&);
CommandResult close_all_sport_windows(App&, const Args&);
}  // namespace cmd

}  // namespace zx

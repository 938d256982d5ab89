/*
 * Opens, arranges and hides the application's windows, with the pure rules for their pages,
 * titles, sizes and places. launch_app stores the sport and posts launch_sport_windows to the main
 * thread, which loads that sport's pages into windows that already exist; close_all_sport_windows
 * hides them again. A visible controller window is the sign that a mode is running, and both the
 * launch and the delayed parking of the receiver test it. activate_receiver2 and
 * deactivate_receiver2 move themselves to the main thread, and the stored sport picks the second
 * receiver's page.
 */
#include "shell/window_commands.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/receiver_shim.hpp"
#include "shell/previews.hpp"
#include "core/window_host.hpp"
#include "shell/states.hpp"

#include <boost/asio/post.hpp>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zx {

// ---- Pure rules -----------------------------------------------------------

std::string strip_parent_prefixes(std::string url) {
  while (url.rfind("../", 0) == 0) url.erase(0, 3);
  // Only leading prefixes go: "../../a/../b.html" becomes "a/../b.html".
  return url;
}

// Divides the monitor's physical figures by its scale, because `size` is in logical units. A
// 3840x2160 monitor at 0,0 with scale 2 is 1920x1080 logical, so a 1000x800 window goes to
// 460,140. A scale of zero or less counts as 1, which avoids the division by zero.
PointF centred_on(const PhysicalMonitor& m, SizeF size) {
  const double s = m.scale > 0 ? m.scale : 1.0;
  return PointF{m.x / s + (m.width / s - size.width) / 2, m.y / s + (m.height / s - size.height) / 2};
}

SportPages sport_pages(const std::string& sport) {
  if (sport == "football") {
    return {"football/controller_football.html", "football/receiver_football.html",
            "output.html?sport=" + query_escape(sport)};
  }
  if (sport == "studio") {
    return {"studio/studio-controller.html", "studio/studio-receiver.html", "output.html?sport=studio"};
  }
  return {"baseball/controller.html", "baseball/receiver.html", "output.html?sport=" + query_escape(sport)};
}

// Leaves 80 of the display's height free, within 500 to 1000: a height of 900 gives 820, 1080
// gives 1000, and 560 is raised to 500. Without a display the answer is 1000.
double sport_controller_height(const std::vector<DisplayRecord>* displays) {
  const DisplayRecord* d = displays ? primary_or_first(*displays) : nullptr;
  if (!d) return 1000;
  return std::clamp(static_cast<double>(d->height) - 80, 500.0, 1000.0);
}

// Goes from UTF-8 to UTF-16, upper-cases there and goes back, asking ICU for the length before
// each conversion. Malformed bytes become U+FFFD instead of failing; if a step does fail, the
// input is returned unchanged.
std::string unicode_upper(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, utf8.data(), static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  // With no buffer given, the overflow error is the normal outcome and `len16` holds the needed
  // length; only other failures count.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
  std::vector<UChar> in(static_cast<std::size_t>(len16) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(in.data(), static_cast<std::int32_t>(in.size()), &len16, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8;
  // The full mapping may grow the text (ß → SS); ask for the length first.
  status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so the result does not depend on the machine's
  // language (under Turkish rules "i" would not become "I").
  const std::int32_t up_len = u_strToUpper(nullptr, 0, in.data(), len16, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
  std::vector<UChar> up(static_cast<std::size_t>(up_len) + 1);
  status = U_ZERO_ERROR;
  u_strToUpper(up.data(), static_cast<std::int32_t>(up.size()), in.data(), len16, "", &status);
  if (U_FAILURE(status)) return utf8;
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, up.data(), up_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, up.data(), up_len, &status);  // no terminator: a warning
  if (U_FAILURE(status)) return utf8;
  return out;
}

std::string sport_controller_title(const std::string& sport) {
  return "Zemlox-QTV Controller - " + unicode_upper(sport);
}

std::string query_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a space becomes %20 and "é" becomes %C3%A9. The unsigned type keeps
  // both table indexes within 0 to 15 for bytes above 127.
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The result points into `displays`, so the caller must keep that vector alive and unchanged while
// using it. Null means there is no second display to give the receiver.
const DisplayRecord* launch_receiver_display(const std::vector<DisplayRecord>& displays) {
  if (displays.size() < 2) return nullptr;
  for (const auto& d : displays) {
    if (!d.is_primary) return &d;
  }
  return &displays.front();
}

std::string receiver2_page(const std::string& sport) {
  return std::string(sport == "football" ? "football/receiver_football.html" : "baseball/receiver.html") +
         "?output=2";
}

// ---- Operations -----------------------------------------------------------

namespace {

// Puts the receiver on its display at launch (both layouts).
void put_receiver_on_display(App& app, WindowHost& w, bool studio) {
  const std::string r = win::kReceiver;
  auto displays = list_displays(app);
  const DisplayRecord* target = displays ? launch_receiver_display(*displays) : nullptr;
  if (target) {
    // Moved before going full screen, so the window has its place on the target display when it is
    // asked to fill one.
    set_position(w, r, target->x, target->y);
    w.show(r);
    w.set_fullscreen(r, true);
    w.set_keep_above(r, true);
    shim::raise_receiver_above_panels(app);
    w.unminimize(r);
    w.focus(r);
    return;
  }
  // No separate display: the receiver is shown where it stands. In the studio layout the
  // controller is focused last and so ends with the focus.
  w.show(r);
  if (studio) {
    if (w.exists(win::kOutput)) w.focus(win::kOutput);
    if (w.exists(win::kController)) w.focus(win::kController);
  }
}

}  // namespace

WindowError open_or_focus_window(App& app, const std::string& label, const std::string& url,
                                 const std::string& title, double width, double height) {
  WindowHost* w = app.windows();
  if (!w) return Unexpected{"No windows: the application runs without windows"};
  if (w->exists(label)) {
    // Only these two load the requested address again when already open; any other window keeps
    // its present page, and the url, title and size passed in are ignored for it.
    if (label == win::kLayoutEditor || label == win::kIntroController) {
      w->navigate(label, strip_parent_prefixes(url));
    }
    w->show(label);
    w->unminimize(label);
    w->focus(label);
    return {};
  }
  WindowDef def;
  def.label = label;
  def.url = url;
  def.title = title;
  def.width = width;
  def.height = height;
  // The main window, or any window when no primary monitor is found, keeps the default position of
  // WindowDef.
  if (label != win::kMain) {
    if (auto primary = physical_primary(*w)) {
      const PointF p = centred_on(*primary, SizeF{width, height});
      def.x = p.x;
      def.y = p.y;
    }
  }
  return w->create(def);
}

void launch_sport_windows(App& app, const std::string& sport) {
  WindowHost* w = app.windows();
  if (!w) return;
  const std::string c = win::kController;
  // A mode is already running: bring it forward, change nothing else.
  if (window_visible(*w, c)) {
    w->show(c);
    w->unminimize(c);
    w->focus(c);
    return;
  }
  const SportPages pages = sport_pages(sport);
  if (sport == "studio") {
    if (w->exists(win::kTableTelop)) {
      w->navigate(win::kTableTelop, "table-telop/table-controller.html");
      place_window_on_primary(app, win::kTableTelop, 20, 30, SizeF{1080, 800});
      w->show(win::kTableTelop);
    }
    if (w->exists(win::kMediaController)) {
      w->navigate(win::kMediaController, "media-controller/media-controller.html");
      place_window_on_primary(app, win::kMediaController, 680, 30, SizeF{600, 900});
      w->show(win::kMediaController);
    }
    if (w->exists(win::kOutput)) {
      w->navigate(win::kOutput, pages.output);
      place_window_on_primary(app, win::kOutput, 1480, 30, SizeF{420, 900});
      w->show(win::kOutput);
    }
    if (w->exists(c)) {
      w->navigate(c, pages.controller);
      place_window_on_primary(app, c, 20, 860, SizeF{340, 200});
      w->set_title(c, "Studio Controller");
      w->show(c);
    }
    // The receiver comes after the other studio windows because put_receiver_on_display also
    // settles the focus, which showing them afterwards could disturb.
    if (w->exists(win::kReceiver)) {
      w->navigate(win::kReceiver, pages.receiver);
      put_receiver_on_display(app, *w, true);
    }
    if (w->exists(win::kMain)) w->hide(win::kMain);
    return;
  }

  auto displays = list_displays(app);
  const double width = kSportControllerWidth;
  // A failed display query is passed as null, which gives the height of 1000.
  const double height = sport_controller_height(displays ? &*displays : nullptr);
  if (w->exists(c)) {
    w->navigate(c, pages.controller);
    w->set_title(c, sport_controller_title(sport));
    // Set directly: this size and position are not clamped.
    set_size(*w, c, width, height);
    w->set_position(c, 40, 40);
    w->show(c);
  }
  if (w->exists(win::kReceiver)) {
    w->navigate(win::kReceiver, pages.receiver);
    put_receiver_on_display(app, *w, false);
  }
  // Closes the second receiver left from an earlier mode; activate_receiver2 loads it again with
  // the page of the sport stored by then.
  deactivate_receiver2(app);
  if (w->exists(win::kOutput)) {
    w->navigate(win::kOutput, pages.output);
    // The controller spans 40 to width + 40, so this start asks for a gap of 10 beside it.
    place_window_on_primary(app, win::kOutput, width + 50, 40, SizeF{420, height});
    w->show(win::kOutput);
  }
  auto again = list_displays(app);
  // A failed query is treated like a single display.
  if (!again || again->size() < 2) {
    // The output manager ends in front.
    if (w->exists(c)) w->focus(c);
    if (w->exists(win::kOutput)) w->focus(win::kOutput);
    shim::log_receiver_window_state(app, "launch_app single-monitor after Controller/Output focus");
  }
  if (w->exists(win::kMain)) w->hide(win::kMain);
}

// Delayed part of close_all_sport_windows, which hides the controller itself; a controller visible
// by now therefore belongs to a later launch, whose receiver must stay where it is.
void park_receiver_after_close(App& app) {
  WindowHost* w = app.windows();
  if (!w) return;
  // A new mode was launched in the meantime.
  if (window_visible(*w, win::kController)) return;
  if (!w->exists(win::kReceiver)) return;
  w->hide(win::kReceiver);
  park_far_off(app, win::kReceiver);
}

void activate_receiver2(App& app) {
  // Window work belongs to the main thread; callers may be output tasks.
  if (!app.main_thread().is_current()) {
    app.main_thread().post([&app] { activate_receiver2(app); });
    return;
  }
  WindowHost* w = app.windows();
  if (!w || !w->exists(win::kReceiver2)) return;
  if (window_visible(*w, win::kReceiver2)) return;  // already open
  const std::string sport = app.state<CurrentSportState>()->get();
  // deactivate_receiver2 runs a script in the old page, so each activation loads the page afresh,
  // for the sport current at this moment.
  w->navigate(win::kReceiver2, receiver2_page(sport));
  auto displays = list_displays(app);
  if (displays) {
    if (const DisplayRecord* d = primary_or_first(*displays)) {
      // Placed 1880 left of the display's left edge: a display at x 0 gives -1880.
      set_position(*w, win::kReceiver2, static_cast<double>(d->x) - 1880, d->y);
    }
  }
  w->show(win::kReceiver2);
  // Twice: the pages resend their current graphics on each.
  boost::asio::post(app.blocking_pool(), [&app] {
    app.clock().sleep_for(std::chrono::milliseconds(1500));
    app.emit("output_ready", json::object());
    app.clock().sleep_for(std::chrono::milliseconds(3000));
    app.emit("output_ready", json::object());
  });
  log_line("[Output2]", "receiver2 を起動しました (sport=" + sport + ")");
}

void deactivate_receiver2(App& app) {
  if (!app.main_thread().is_current()) {
    app.main_thread().post([&app] { deactivate_receiver2(app); });
    return;
  }
  WindowHost* w = app.windows();
  if (!w || !w->exists(win::kReceiver2)) return;
  w->hide(win::kReceiver2);
  w->eval(win::kReceiver2, kBlankPageScript);
}

namespace cmd {

CommandResult open_new_window(App& app, const Args& args) {
  if (auto e = open_or_focus_window(app, args.text("label"), args.text("url"), args.text("title"),
                                    args.number("width"), args.number("height"));
      !e.ok()) {
    return CommandResult::Err(e.error());
  }
  return CommandResult::Ok();
}

CommandResult launch_app(App& app, const Args& args) {
  const std::string sport = args.text("sport");
  // Stored before the windows are posted, so code reading the state after the answer already finds
  // the new sport.
  app.state<CurrentSportState>()->set(sport);
  // The windows are arranged after the answer.
  app.main_thread().post([&app, sport] { launch_sport_windows(app, sport); });
  return CommandResult::Ok();
}

CommandResult close_all_sport_windows(App& app, const Args&) {
  // Comes before the window check, so the camera is stopped even when the application runs without
  // windows.
  stop_camera(app);
  WindowHost* w = app.windows();
  if (!w) return CommandResult::Ok();
  const std::string r = win::kReceiver;
  if (w->exists(r)) {
    // Read before full screen is switched off, since the answer decides whether the delayed
    // parking is needed.
    const bool was_full_screen = window_full_screen(*w, r);
    w->set_fullscreen(r, false);
    w->hide(r);
    park_far_off(app, r);
    if (was_full_screen) {
      // Leaving full screen may finish after the move: park again later.
      boost::asio::post(app.blocking_pool(), [&app] {
        for (int i = 0; i < 2; ++i) {
          // Two tries, about 1.5 and 3 seconds after the task starts; each is posted to the main
          // thread and checks there for a new launch.
          app.clock().sleep_for(std::chrono::milliseconds(1500));
          app.main_thread().post([&app] { park_receiver_after_close(app); });
        }
      });
    }
    // Acts on the page now loaded; the next launch navigates the receiver to a new one.
    w->eval(r, kHideBodyScript);
  }
  deactivate_receiver2(app);
  for (const char* label : {win::kOutput, win::kMediaController, win::kTableTelop, win::kSettings, win::kController,
                            win::kSponsor, win::kIntroController, win::kShortcutsConfig, win::kFormation,
                            win::kLayoutEditor}) {
    // Hidden rather than destroyed: launch_sport_windows skips windows that do not exist. Hiding
    // the controller is also what lets the next launch get past its check for a running mode.
    if (w->exists(label)) w->hide(label);
  }
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

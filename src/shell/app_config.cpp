/*
 * Supplies the shell's start-up configuration from values compiled into the program. The window
 * table is built once, and both the label lookup and the context builder read that one table. At
 * start-up the context is assembled on a separate thread while the caller blocks, and a failure
 * there ends the process instead of returning a partial context.
 */
#include "shell/app_config.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <system_error>

namespace zx {

namespace {

// Seven bools follow one another, so the compiler cannot catch two that are swapped; check a new
// row against the column header in the table. Position is not a parameter and keeps the WindowDef
// default.
WindowDef row(const char* label, const char* url, const char* title, double w, double h, bool center,
               bool visible, bool transparent, bool decorations, bool shadow, bool resizable, bool first_click) {
  WindowDef s;
  s.label = label;
  s.url = url;
  s.title = title;
  s.width = w;
  s.height = h;
  s.center = center;
  s.visible = visible;
  s.transparent = transparent;
  s.decorations = decorations;
  s.shadow = shadow;
  s.resizable = resizable;
  s.first_click_acts = first_click;
  return s;
}

// Only "main" starts visible; the other rows are created hidden.
std::vector<WindowDef> make_window_table() {
  std::vector<WindowDef> t;
  //            label               page                                       title                        w     h     centre visible transp decor shadow resize click
  t.push_back(row("main", "launcher.html", "Zemlox-QTV", 1200, 600, true, true, true, false, false, true, true));
  t.push_back(row("receiver", "baseball/receiver.html", "Zemlox-QTV Receiver", 1920, 1080, false, false, true, false,
                  false, true, true));
  t.push_back(row("receiver2", "baseball/receiver.html?output=2", "Zemlox-QTV Output 2", 1920, 1080, false, false,
                  true, false, false, true, true));
  t.push_back(row("about", "about.html", "About ZEMLOX.LIVE", 480, 300, true, false, true, false, true, false, false));
  t.push_back(row("settings", "settings.html", "Preferences", 720, 700, true, false, true, true, true, true, false));
  t.push_back(row("shortcuts-config", "shortcuts-config.html", "Keyboard Shortcuts Config", 680, 750, true, false,
                  false, true, true, true, false));
  t.push_back(row("layout-editor", "layout-editor.html", "Layout Editor", 900, 620, true, false, false, true, true,
                  true, false));
  t.push_back(row("sponsor", "media-controller/sponsor-display.html", "Sponsor Display", 420, 850, true, false, false,
                  true, true, true, false));
  t.push_back(row("intro-controller", "baseball/intro-controller.html", "Intro Controller", 900, 700, true, false,
                  false, true, true, true, false));
  t.push_back(row("formation", "football/formation_football.html", "Formation Utility", 1100, 900, true, false, false,
                  true, true, true, false));
  t.push_back(row("controller", "baseball/controller.html", "Zemlox-QTV Controller", 1150, 1000, false, false, false,
                  true, true, true, false));
  t.push_back(row("output", "output.html", "Output Manager", 420, 1000, false, false, false, true, true, true, false));
  t.push_back(row("table-telop", "table-telop/table-controller.html", "Table Overlay", 1080, 800, false, false, false,
                  true, true, true, false));
  t.push_back(row("media-controller", "media-controller/media-controller.html", "Media Controller", 600, 900, false,
                  false, false, true, true, true, false));
  // The receivers start far off every screen until placement moves them.
  for (auto& w : t) {
    // The test is on the label text, so a renamed receiver row would keep its default position
    // unless this line changes with it.
    if (w.label == "receiver" || w.label == "receiver2") {
      w.x = 99999;
      w.y = 99999;
    }
  }
  return t;
}

}  // namespace

const std::vector<WindowDef>& window_table() {
  // Built on the first call, and the language makes that initialisation thread-safe. The table is
  // const and lives until program exit, so references and pointers into it stay valid.
  static const std::vector<WindowDef> table = make_window_table();
  return table;
}

// Exact, case-sensitive match; an unknown label gives nullptr. The result points into the static
// table, so callers must not free it.
const WindowDef* find_window_spec(std::string_view label) {
  for (const auto& w : window_table()) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppContext generated_context() {
  AppContext c;
  c.identifier = kBundleId;
  // This is a copy, so later changes to the context's list do not reach find_window_spec.
  c.windows = window_table();
  c.opener_scope = {"http://*", "https://*", "mailto:*", "tel:*", std::string(kVendorSite) + "*"};
  c.deep_link_schemes = {kUrlScheme};
  c.tool_programs = {"ffmpeg", "ffprobe"};
  return c;
}

AppContext build_context_on_big_stack() {
  // The thread gets a raw pointer to this local, which holds only because the join below finishes
  // before the function returns.
  struct Job {
    AppContext ctx;
    std::string error;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception leaving a thread's start routine would terminate the process, so it is
        // recorded here and reported after the join.
        try {
          j->ctx = generated_context();
        } catch (const std::exception& e) {
          j->failed = true;
          j->error = e.what();
        } catch (...) {
          j->failed = true;
          j->error = "unknown error";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // No thread exists to join in this case.
  if (rc != 0) {
    log_line("[fatal]", "unable to create thread with 8MiB stack");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    log_line("[Startup]", "building the generated application context panicked during creation: " + job.error);
    std::exit(101);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole context
  // would be copied.
  return std::move(job.ctx);
}

bool opener_allows(const AppContext& ctx, std::string_view url) { return opener_allows(ctx.opener_scope, url); }

}  // namespace zx

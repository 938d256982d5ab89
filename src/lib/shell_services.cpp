#include "lib/shell_services.hpp"

#include "common/text.hpp"
#include "lib/app.hpp"

#include <mutex>

namespace zx {

ShellServices& shell_services(App& app) {
  // Not one of the 21 shared states of the pages' commands: registered on
  // first use, once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto s = app.states().find<ShellServices>();
  if (!s) {
    s = std::make_shared<ShellServices>();
    app.states().add(s);
  }
  return *s;
}

void call_hook(App& app, const std::function<void(App&)>& hook, const char* what) {
  if (hook) {
    hook(app);
  } else {
    log_line("[Shell]", std::string(what) + ": not available in this build");
  }
}

Listed<std::vector<DisplayRecord>> list_displays(App& app) {
  auto& s = shell_services(app);
  if (!s.displays) return Listed<std::vector<DisplayRecord>>::fail("No display source");
  return s.displays->displays();
}

std::string navigate_script(const std::string& path) {
  // One leading "/": "//host/x" would leave the page root for another host.
  const auto first = path.find_first_not_of('/');
  const std::string rest = first == std::string::npos ? std::string() : path.substr(first);
  return "window.location.replace(" + json_string_literal("/" + rest) + ");";
}

}  // namespace zx

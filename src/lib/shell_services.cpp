#include "lib/shell_services.hpp"

#include "common/periodic_timer.hpp"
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

}  // namespace zx

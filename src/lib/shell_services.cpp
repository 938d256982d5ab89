#include "lib/shell_services.hpp"

#include "common/periodic_timer.hpp"
#include "common/text.hpp"
#include "lib/app.hpp"
#include "media/recording_commands.hpp"

#include <mutex>

namespace zx {

namespace {

// The stop operations that this build contains; the others stay empty.
OutputHooks default_output_hooks() {
  OutputHooks h;
  h.stop_pipeline = [](App& a) { (void)stop_pipeline_internal(a); };
  h.stop_streaming = [](App& a) { (void)stop_streaming_internal(a); };
  return h;
}

}  // namespace

ShellServices& shell_services(App& app) {
  // Not one of the 21 shared states of the pages' commands: registered on
  // first use, once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto s = app.states().find<ShellServices>();
  if (!s) {
    s = std::make_shared<ShellServices>();
    s->hooks = default_output_hooks();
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

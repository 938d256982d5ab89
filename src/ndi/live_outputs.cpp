#include "ndi/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "ndi/receive.hpp"
#include "ndi/send.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

void register_outputs(App& app) {
  auto ndi = app.state<NdiState>();
  App* a = &app;  // the application outlives its outputs list
  // The sender stops through the outputs' lifecycle, as the stop command
  // stops it; the receiver (a camera source, no output) by its own stop.
  LiveOutput out = send_live_output(app, [a] {
    (void)stop_send_internal(*a);
    log_line("[NDI]", "Send stopped");
    stop_receive_internal(*a);
    log_line("[NDI]", "Receive stopped");
  });
  out.held = [ndi, sending = out.live] { return sending() || ndi->receive_active(); };
  out.linger = std::chrono::milliseconds(400);
  app.outputs().add(std::move(out));
}

}  // namespace zx::ndi

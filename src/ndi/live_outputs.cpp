#include "ndi/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

void register_outputs(App& app) {
  auto ndi = app.state<NdiState>();
  LiveOutput out;
  out.name = "Streaming";
  out.live = [ndi] { return ndi->send_active(); };
  out.held = [ndi] { return ndi->send_active() || ndi->receive_active(); };
  out.stop = [] {
    log_line("[NDI]", "stop_send: not available in this build");
    log_line("[NDI]", "Send stopped");
    log_line("[NDI]", "stop_receive: not available in this build");
    log_line("[NDI]", "Receive stopped");
  };
  out.linger = std::chrono::milliseconds(400);
  app.outputs().add(std::move(out));
}

}  // namespace zx::ndi

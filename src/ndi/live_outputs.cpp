#include "ndi/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "ndi/receive.hpp"
#include "ndi/send.hpp"
#include "ndi/states.hpp"

namespace zx::ndi {

void register_outputs(App& app) {
  auto ndi = app.state<NdiState>();
  LiveOutput out;
  out.name = "Streaming";
  out.live = [ndi] { return ndi->send_active(); };
  out.held = [ndi] { return ndi->send_active() || ndi->receive_active(); };
  out.stop = [&app] {
    stop_send_internal(app);
    log_line("[NDI]", "Send stopped");
    stop_receive_internal(app);
    log_line("[NDI]", "Receive stopped");
  };
  out.linger = std::chrono::milliseconds(400);
  app.outputs().add(std::move(out));
}

}  // namespace zx::ndi

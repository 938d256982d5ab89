/*
 * Collects what the modules contribute and brings it into the application in two steps. The first
 * registers the shared states and returns the server's handles to them; the second adds the
 * outputs and lets the modules assemble the App. The run calls them in that order, on the same
 * registry that the App owns. Both steps start from a module context of their own, and two fixed
 * lists set the order of states and outputs.
 */
#include "app/startup.hpp"

#include "app/modules.hpp"
#include "auth/module.hpp"
#include "auth/states.hpp"
#include "camera/camera_stream.hpp"
#include "camera/module.hpp"
#include "core/app.hpp"
#include "decklink/module.hpp"
#include "decklink/states.hpp"
#include "import/module.hpp"
#include "media/module.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"
#include "media_tools/module.hpp"
#include "ndi/module.hpp"
#include "ndi/states.hpp"
#include "psd_import/module.hpp"
#include "server/module.hpp"
#include "server/states.hpp"
#include "shell/module.hpp"
#include "shell/states.hpp"
#include "update_check/module.hpp"

namespace zx {

namespace {

// The registry holds the shared states in this order, whichever module gives
// them.
std::vector<std::type_index> state_order() {
  // Position here is independent of install order: AuthState leads although auth::install runs
  // tenth of eleven.
  return {
      typeid(AuthState),        typeid(CurrentSportState),    typeid(RecordingState),     typeid(StreamingState),
      typeid(WsBroadcast),      typeid(WsStateCache),         typeid(CameraState),        typeid(CameraStreamState),
      typeid(MasterPreviewState), typeid(PipelineState),      typeid(StreamingAttachState), typeid(JoinedRecState),
      typeid(SharedCaptureState), typeid(MainlineHealthState), typeid(MediaAccessState),  typeid(AudioMixerState),
      typeid(ZxLinkState),      typeid(NdiState),             typeid(AlphaCaptureState),  typeid(AlphaCaptureState2),
      typeid(OverlayRecorderState), typeid(DeckLinkFillKeyState),
  };
}

// Quitting stops the output groups in this order.
const std::vector<std::string> kQuitOrder = {"capture", "ndi", "overlay recorder", "decklink"};

}  // namespace

// Each call fills a new context, so every module's install runs once per caller and must bear
// being repeated within one process.
ModuleContext install_modules() {
  ModuleContext ctx;
  shell::install(ctx);
  server::install(ctx);
  media::install(ctx);
  camera::install(ctx);
  ndi::install(ctx);
  decklink::install(ctx);
  data_import::install(ctx);
  media_tools::install(ctx);
  psd_import::install(ctx);
  auth::install(ctx);
  update_check::install(ctx);
  return ctx;
}

ServerHandles create_and_register_states(StateRegistry& registry) {
  // Registration comes first because the handles are then looked up in the filled registry.
  install_modules().register_states(registry, state_order());
  return server::handles(registry);
}

void assemble_application(App& app) {
  const ModuleContext modules = install_modules();
  modules.add_outputs_to(app, kQuitOrder);
  modules.assemble(app);
}

}  // namespace zx

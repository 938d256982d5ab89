/*
 * Registers the media module's command rows, shared states and output factories with the module
 * context, and leaves the master preview's set-up to an assembly callback.
 */
#include "media/module.hpp"

#include "core/module.hpp"
#include "media/capture.hpp"
#include "media/command_rows.hpp"
#include "media/live_outputs.hpp"
#include "media/master_preview.hpp"
#include "media/mixer.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

namespace zx::media {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<StreamingState>();
  ctx.add_state<MasterPreviewState>();
  ctx.add_state<PipelineState>();
  ctx.add_state<StreamingAttachState>();
  ctx.add_state<JoinedRecState>();
  ctx.add_state<SharedCaptureState>();
  ctx.add_state<MainlineHealthState>();
  ctx.add_state<AudioMixerState>();
  ctx.add_state<AlphaCaptureState>();
  ctx.add_state<AlphaCaptureState2>();
  ctx.add_state<OverlayRecorderState>();
  ctx.add_outputs("capture", register_capture_outputs);
  ctx.add_outputs("overlay recorder", register_overlay_output);
  // Deferred to a callback because the preview's set-up needs the App, which install is not given;
  // it works on the MasterPreviewState registered above.
  ctx.on_assemble([](App& app) { master_preview::install(app); });
}

}  // namespace zx::media

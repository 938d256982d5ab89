#include "media/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "media/capture_output.hpp"
#include "media/output_states.hpp"
#include "media/overlay_recorder.hpp"
#include "media/pipeline.hpp"
#include "media/recording_commands.hpp"

namespace zx::media {

void register_capture_outputs(App& app) {
  App* a = &app;  // the application outlives its outputs list
  auto joined = app.state<JoinedRecState>();
  // Every recording file is finished before quit goes on, however long that
  // takes: a file cut off at quit would lack its index.
  LiveOutput recording = capture_live_output(
      app, "Recording", app.state<PipelineState>(), [a] { (void)stop_pipeline_internal(*a); }, kFinishAsLongAsItTakes,
      [a] {
        log_line("[Pipeline]", "waiting for the recording file to be finished");
        a->emit("recording-finishing", json::object());
      });
  // A joined recording ends with the pipeline it is joined to.
  recording.held = recording.live;
  recording.live = [held = recording.held, joined] { return held() || !joined->empty(); };
  app.outputs().add(std::move(recording));

  // A stream still closing after its stop holds nothing worth waiting for.
  app.outputs().add(capture_live_output(app, "Streaming", app.state<StreamingState>(),
                                        [a] { (void)stop_streaming_internal(*a); }, Clock::duration::zero()));
}

void register_overlay_output(App& app) { app.outputs().add(overlay_recorder::live_output(app)); }

}  // namespace zx::media

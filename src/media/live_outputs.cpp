#include "media/live_outputs.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "media/output_states.hpp"
#include "media/overlay_recorder.hpp"
#include "media/pipeline.hpp"
#include "media/recording_commands.hpp"

namespace zx::media {

void register_capture_outputs(App& app) {
  App* a = &app;  // the application outlives its outputs list
  auto pipeline = app.state<PipelineState>();
  auto joined = app.state<JoinedRecState>();
  auto streams = app.state<StreamingState>();
  LiveOutput recording;
  recording.name = "Recording";
  recording.live = [pipeline, joined] { return !pipeline->idle() || !joined->empty(); };
  // A joined recording ends with the pipeline it is joined to.
  recording.held = [pipeline] { return !pipeline->idle(); };
  // Every recording file is finished before this returns, however long that
  // takes: a file cut off at quit would lack its index.
  recording.stop = [a, pipeline] {
    (void)stop_pipeline_internal(*a);
    std::vector<std::shared_ptr<RecordingPipeline>> finishing;
    {
      std::lock_guard<std::mutex> lock(pipeline->mu);
      finishing = pipeline->finishing;
    }
    for (auto& p : finishing) {
      log_line("[Pipeline]", "waiting for the recording file to be finished");
      a->emit("recording-finishing", json::object());
      p->wait_file_finished();
    }
  };
  app.outputs().add(std::move(recording));

  LiveOutput stream;
  stream.name = "Streaming";
  stream.live = [streams] { return !streams->idle(); };
  stream.stop = [a] { (void)stop_streaming_internal(*a); };
  app.outputs().add(std::move(stream));
}

void register_overlay_output(App& app) {
  auto overlay = app.state<OverlayRecorderState>();
  LiveOutput out;
  out.name = "Overlay Recording";
  out.live = [overlay] { return !overlay->idle(); };
  App* a = &app;
  // Quit waits for the movie's trailer, bounded: a wedged encoder must not
  // hold the application open.
  out.stop = [a] {
    if (!overlay_recorder::finish(*a, std::chrono::seconds(10)))
      log_line("[OverlayRec]", "the recording did not finish within 10 s; its file may be incomplete");
  };
  app.outputs().add(std::move(out));
}

}  // namespace zx::media

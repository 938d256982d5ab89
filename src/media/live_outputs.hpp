// The media outputs in the application's list of live outputs
// (core/outputs.hpp): the recording pipeline and the stream, and the
// transparent overlay recorder. Called once at start-up, after the shared
// states are registered; the application decides the order of the list.
#pragma once

namespace zx {
class App;
}

namespace zx::media {

// "Recording" (the pipeline, or a recording joined to the stream) and
// "Streaming" (the RTMP/RTMPS stream).
void register_capture_outputs(App& app);
// "Overlay Recording": at quit its file is finished so that it stays playable.
void register_overlay_output(App& app);

}  // namespace zx::media

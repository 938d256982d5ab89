// Page commands of the media tools: probe, transparent-video conversion and
// MTS conversion. Each runs on the blocking pool.
#pragma once

#include "core/command.hpp"

namespace zx::cmd {
// `inputPath`: {"codec", "pix_fmt"} of the first video stream.
CommandResult probe_video_info(App&, const Args&);
// `inputPath`, optional `outputDir`: the path of a movie that keeps the alpha channel.
CommandResult convert_alpha_video(App&, const Args&);
// `inputPath`, `idx`: asks, converts to MP4 with "mts-progress" events, returns the path.
CommandResult convert_mts_video(App&, const Args&);
}  // namespace zx::cmd

namespace zx::media_tools {
// Registers the application's MediaToolRuns (ended at quit), at start-up.
void register_runs(App& app);
}  // namespace zx::media_tools

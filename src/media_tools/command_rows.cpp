/*
 * Ties three command names to their handlers in cmd, together with the arguments each one takes.
 * The argument names given here are the strings the handlers look up in Args, so renaming one
 * means changing both sides together.
 */
#include "media_tools/command_rows.hpp"

#include "media_tools/commands.hpp"

namespace zx::media_tools {

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      // Each waits on ffprobe or ffmpeg, the MTS conversion on the operator too.
      waits_outside(on_background("probe_video_info", {req("inputPath", K::Text)}, cmd::probe_video_info)),
      waits_outside(on_background("convert_alpha_video",
                                  {req("inputPath", K::Text),
                                   opt("outputDir", K::Text, arg_rules::without_control_characters("Output folder"))},
                                  cmd::convert_alpha_video)),
      waits_outside(on_background("convert_mts_video", {req("inputPath", K::Text), req("idx", K::UInt)},
                                  cmd::convert_mts_video)),
  };
}

}  // namespace zx::media_tools

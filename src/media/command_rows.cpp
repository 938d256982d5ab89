/*
 * Binds command names to their argument rules, to a place to run (on_main or on_task) and to the
 * function that does the work. The small wrappers here turn state lookups, preview calls and
 * overlay recorder calls into one shape, App and Args in and CommandResult out; the other bodies
 * come from cmd. A wrapper reads its arguments by the same string keys its row declares, so a key
 * must be changed in both places. The wrappers keep nothing between calls: what they read or
 * change is reached through app.
 */
#include "media/command_rows.hpp"

#include "core/app.hpp"
#include "media/capture_commands.hpp"
#include "media/encoder.hpp"
#include "media/master_preview.hpp"
#include "media/output_states.hpp"
#include "media/overlay_recorder.hpp"
#include "media/recording_commands.hpp"
#include "media/states.hpp"

namespace zx::media {

namespace {

CommandResult start_master_preview(App& app, const Args&) {
  auto r = master_preview::start(app);
  if (!r.ok()) return CommandResult::Err(r.error());
  return CommandResult::Ok();
}

CommandResult stop_master_preview(App& app, const Args&) {
  master_preview::stop(app);
  return CommandResult::Ok();
}

// Only stores the flag; samples already buffered are left for flush_audio_mix_buffer to drop.
CommandResult set_mic_enabled(App& app, const Args& args) {
  app.state<AudioMixerState>()->mic_enabled->store(args.boolean("enabled"));
  return CommandResult::Ok();
}

// The lock covers both the null test and the flush, so code taking the same lock cannot swap the
// mixer in between. Having no mixer counts as success.
CommandResult flush_audio_mix_buffer(App& app, const Args&) {
  auto st = app.state<AudioMixerState>();
  std::lock_guard<std::mutex> lock(st->slot->mu);
  if (st->slot->mixer) st->slot->mixer->flush();
  return CommandResult::Ok();
}

// A pipeline that is not idle answers true at once; otherwise a non-empty JoinedRecState still
// does. Streaming is not consulted.
CommandResult get_recording_active(App& app, const Args&) {
  if (!app.state<PipelineState>()->idle()) return CommandResult::Ok(true);
  return CommandResult::Ok(!app.state<JoinedRecState>()->empty());
}

CommandResult overlay_recording_active(App& app, const Args&) {
  return CommandResult::Ok(!app.state<OverlayRecorderState>()->idle());
}

CommandResult start_overlay_recording(App& app, const Args& args) {
  auto r = overlay_recorder::start(app, args.text("outputPath"), args.number("maxDurationSecs"));
  if (!r.ok()) return CommandResult::Err(r.error());
  return CommandResult::Ok();
}

CommandResult stop_overlay_recording(App& app, const Args&) { return overlay_recorder::stop(app); }

CommandResult capture_overlay_png_snapshot(App& app, const Args& args) {
  auto r = overlay_recorder::capture_png_snapshot(*app.state<AlphaCaptureState>(), args.text("outputPath"));
  if (!r.ok()) return CommandResult::Err(r.error());
  return CommandResult::Ok();
}

// Answers from StreamingState alone, so a recording held in PipelineState does not make it true.
CommandResult get_pipeline_active(App& app, const Args&) {
  return CommandResult::Ok(!app.state<StreamingState>()->idle());
}

}  // namespace

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  // What every output that writes a file, and the encoders, take.
  const ArgRule save_path = arg_rules::without_control_characters("Save path");
  // One rule for both recording and streaming rows. The encoder's config_problem does not test bit
  // rates, so the range has to be held before it.
  const ArgRule video_bitrate =
      arg_rules::in_range("Video bit rate", media::kMinVideoBitrate, media::kMaxVideoBitrate, "bit/s");
  const ArgRule audio_bitrate =
      arg_rules::in_range("Audio bit rate", media::kMinAudioBitrate, media::kMaxAudioBitrate, "bit/s");
  // Starts, stops and the snapshot are on_task rows because such work can block: in the encoder,
  // opening a stream waits on the network, and finalize copies a whole fragmented recording into a
  // new file.
  return {
      on_task("start_master_preview", {}, start_master_preview),
      // On the task pool: the stop joins the preview's threads.
      on_task("stop_master_preview", {}, stop_master_preview),
      on_main("set_mic_enabled", {req("enabled", K::Bool)}, set_mic_enabled),
      on_main("flush_audio_mix_buffer", {}, flush_audio_mix_buffer),
      on_main("list_audio_input_devices", {req("targetRate", K::UInt)}, cmd::list_audio_input_devices),
      on_main("list_capture_targets", {}, cmd::list_capture_targets),
      on_main("screen_capture_permission", {}, cmd::screen_capture_permission),
      on_main("request_screen_capture_permission", {}, cmd::request_screen_capture_permission),
      on_task("start_pipeline_recording", {req("outputPath", K::Text, save_path), req("width", K::UInt),
              req("height", K::UInt), req("fps", K::UInt), req("videoBitrate", K::UInt, video_bitrate),
              req("audioBitrate", K::UInt, audio_bitrate), opt("audioDevice", K::Text), opt("windowTitle", K::Text),
              opt("codec", K::Text)}, cmd::start_pipeline_recording),
      on_task("stop_pipeline_recording", {}, cmd::stop_pipeline_recording),
      on_main("get_pipeline_active", {}, get_pipeline_active),
      on_main("get_recording_active", {}, get_recording_active),
      on_task("start_ffmpeg_streaming", {req("rtmpUrl", K::Text), req("streamKey", K::Text),
              req("videoBitrate", K::UInt, video_bitrate), opt("audioDevice", K::Text)}, cmd::start_ffmpeg_streaming),
      on_task("stop_ffmpeg_streaming", {}, cmd::stop_ffmpeg_streaming),
      on_task("start_overlay_recording", {req("outputPath", K::Text, save_path), req("maxDurationSecs", K::Float)},
              start_overlay_recording),
      on_task("stop_overlay_recording", {}, stop_overlay_recording),
      on_main("overlay_recording_active", {}, overlay_recording_active),
      on_task("capture_overlay_png_snapshot", {req("outputPath", K::Text, save_path)},
              capture_overlay_png_snapshot),
  };
}

}  // namespace zx::media

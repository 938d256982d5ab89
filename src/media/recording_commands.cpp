#include "media/recording_commands.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/receiver_staging.hpp"
#include "media/capture.hpp"
#include "media/capture_access.hpp"
#include "media/capture_commands.hpp"
#include "media/encoder_output.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

#include <cmath>
#include <filesystem>

namespace zx {

namespace {

std::shared_ptr<Clock> app_clock(App& app) {
  // Non-owning: the application outlives its pipelines (they stop at quit).
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &app.clock());
}

void store_mixer(App& app, const std::shared_ptr<MediaAudioMixer>& mixer) {
  if (!mixer) return;
  auto st = app.state<AudioMixerState>();
  std::lock_guard<std::mutex> lock(st->slot->mu);
  st->slot->mixer = mixer;
}

void release_capture(App& app) {
  if (!capture_access().unsubscribe) return;
  if (capture_access().unsubscribe(app)) {
    // The capture stopped: its mixer goes too.
    auto st = app.state<AudioMixerState>();
    std::lock_guard<std::mutex> lock(st->slot->mu);
    st->slot->mixer.reset();
  }
}

// Where the capture films: the shell places the receiver window for it.
// Without windows there is nothing to place and the window itself is filmed.
CaptureStage stage_receiver(App& app, const StageRequest& request) {
  ReceiverStaging* staging = app.receiver_staging();
  return staging ? staging->stage_for_capture(request) : CaptureStage{};
}

Expected<CaptureLease> subscribe(App& app, const CaptureParams& p) {
  if (!capture_access().subscribe) return Unexpected{"Screen capture is not supported on this system."};
  return capture_access().subscribe(app, p);
}

}  // namespace

std::string stream_url(const std::string& rtmp_url, const std::string& key) {
  if (key.empty()) return rtmp_url;
  std::string base = rtmp_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + key;
}

// ---- Recording ----

namespace cmd {

CommandResult start_pipeline_recording(App& app, const Args& args) {
  const std::string output_path = args.text("outputPath");
  const bool hevc = args.opt_text("codec") == std::optional<std::string>("hevc");
  const bool streaming = !app.state<StreamingAttachState>()->empty();

  namespace fs = std::filesystem;
  const fs::path path(output_path);
  if (output_path.empty() || (path.has_root_path() && path == path.root_path())) {
    return CommandResult::Err("Save path is invalid: " + output_path);
  }
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // The default folder (the user's videos folder) is made on first use: a
  // fresh machine may not have it yet.
  if (!parent.empty() && !fs::exists(parent, ec) && parent.lexically_normal() == default_videos_dir().lexically_normal()) {
    fs::create_directories(parent, ec);
    ec.clear();
  }
  if (!fs::exists(parent, ec) || ec) {
    return CommandResult::Err("Recording directory does not exist: " + parent.string());
  }
  auto pipelines = app.state<PipelineState>();
  // A recording that ended by itself (its failure was reported) is cleared
  // away: it no longer stands in the way of a new one.
  if (!pipelines->empty() && pipelines->idle()) (void)stop_pipeline_internal(app);
  if (!pipelines->empty()) return CommandResult::Err("Already recording. Stop the current recording first.");

  const auto fps = static_cast<std::uint64_t>(args.integer("fps"));
  const auto width = static_cast<std::uint64_t>(args.integer("width"));
  const auto height = static_cast<std::uint64_t>(args.integer("height"));
  if (fps == 0 || fps > 240) return CommandResult::Err("Invalid frame rate: " + std::to_string(fps) + " (1 to 240)");
  if (width == 0 || height == 0 || width > 8192 || height > 8192 || width % 2 || height % 2) {
    return CommandResult::Err("Invalid picture size: " + std::to_string(width) + "x" + std::to_string(height) +
                              " (even, 2 to 8192)");
  }

  // With several displays and no stream, the receiver goes where it can be
  // filmed; a running stream has placed it already.
  StageRequest stage_request;
  stage_request.purpose = StagePurpose::Recording;
  stage_request.stream_running = streaming;
  (void)stage_receiver(app, stage_request);

  CaptureParams cp;
  cp.sample_rate = 48000;
  cp.fps = static_cast<std::uint32_t>(fps);
  cp.audio_device = args.opt_text("audioDevice");
  cp.use_audio_input = true;
  cp.window_title = args.opt_text("windowTitle");
  cp.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
  cp.drop_counter = app.state<MainlineHealthState>()->rec_drops;
  auto sub = subscribe(app, cp);
  if (!sub) return CommandResult::Err(sub.error());
  CaptureLease lease = std::move(*sub);
  store_mixer(app, lease.mixer);

  media::EncoderConfig cfg;
  cfg.output_url = output_path;
  cfg.video_bitrate = static_cast<std::uint64_t>(args.integer("videoBitrate"));
  cfg.audio_bitrate = static_cast<std::uint64_t>(args.integer("audioBitrate"));
  cfg.width = static_cast<std::uint32_t>(width);
  cfg.height = static_cast<std::uint32_t>(height);
  cfg.fps = static_cast<std::uint32_t>(fps);
  cfg.sample_rate = 48000;
  cfg.channels = 2;
  cfg.use_hevc = hevc;
  auto hold = std::make_shared<ActivityHold>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Expected<std::unique_ptr<RecordingPipeline>> started = Unexpected{"not started"};
  try {
    started = RecordingPipeline::start({cfg, nullptr, lease.source, &app, app_clock(app), {}, hold,
                                        app.state<MainlineHealthState>()->rec_drops, ended});
  } catch (const std::exception& e) {
    release_capture(app);
    return CommandResult::Err(std::string("Failed to start recording pipeline: ") + e.what());
  }
  if (!started) {
    release_capture(app);
    return CommandResult::Err(started.error());
  }
  std::shared_ptr<RecordingPipeline> pipeline(std::move(*started));
  pipeline->keep(lease.keep);
  bool conflict = false;
  {
    std::lock_guard<std::mutex> lock(pipelines->mu);
    if (pipelines->value) {
      conflict = true;
    } else {
      pipelines->value = pipeline;
      pipelines->ended = ended;
      hold->take();
    }
  }
  if (conflict) {
    pipeline.reset();  // ends as a dropped stop request, finishing its file
    release_capture(app);
    return CommandResult::Err("Recording conflict — another recording started concurrently");
  }
  return CommandResult::Ok();
}

CommandResult stop_pipeline_recording(App& app, const Args&) { return stop_pipeline_internal(app); }

}  // namespace cmd

CommandResult stop_pipeline_internal(App& app) {
  std::shared_ptr<RecordingPipeline> pipeline;
  {
    auto st = app.state<PipelineState>();
    std::lock_guard<std::mutex> lock(st->mu);
    pipeline = std::move(st->value);
    st->value.reset();
    st->ended.reset();
  }
  if (!pipeline) return CommandResult::Ok();
  const bool finished = pipeline->stop();
  if (auto hold = pipeline->activity()) hold->release();
  if (finished) {
    pipeline.reset();
  } else {
    // Dropping the handle would wait for the file: the state keeps it.
    app.state<PipelineState>()->keep_finishing(std::move(pipeline));
  }
  release_capture(app);
  if (!finished) {
    log_line("[Pipeline]", "stop waited 30 s; the recording is still finishing");
    return CommandResult::Err("Recording stop timed out (30s): the file may still be finishing");
  }
  return CommandResult::Ok();
}

// ---- Streaming ----

StreamingPipeline::StreamingPipeline(std::unique_ptr<RecordingPipeline> p, ChannelPtr<double> bitrate, App* app)
    : pipeline_(std::move(p)), bitrate_(bitrate) {
  forwarder_ = NamedThread("zx-bitrate", [bitrate, app] {
    // Ends once the channel is closed (by the pipeline, or by this handle)
    // and drained.
    while (auto kbit = bitrate->recv()) {
      if (app) app->emit("stream_bitrate", *kbit);
    }
  });
}

StreamingPipeline::~StreamingPipeline() {
  bitrate_->close();
  forwarder_.join();
  pipeline_.reset();
}

namespace cmd {

CommandResult start_ffmpeg_streaming(App& app, const Args& args) {
  auto streams = app.state<StreamingState>();
  if (!streams->empty() && streams->idle()) (void)stop_streaming_internal(app);
  if (!streams->empty()) return CommandResult::Err("Already streaming. Stop the current stream first.");
  const std::string url = stream_url(args.text("rtmpUrl"), args.text("streamKey"));
  // Only network outputs: a page value must never name a local file.
  if (!media::is_stream_url(url)) return CommandResult::Err("Only rtmp:// and rtmps:// stream URLs are accepted");

  const MediaPlatform platform = app.state<SharedCaptureState>()->platform();
  if (!platform.engine || !platform.engine->is_supported()) {
    return CommandResult::Err("Screen capture is not supported on this system.");
  }
  if (!platform.engine->has_permission()) {
    platform.engine->request_permission();
    return CommandResult::Err(
        "Screen recording permission required. Go to System Settings → Privacy & Security → Screen Recording and "
        "allow Zemlox.");
  }

  // With several displays the receiver is put where it can be filmed, and
  // the part of its display that shows the graphics is captured.
  StageRequest stage_request;
  stage_request.purpose = StagePurpose::Streaming;
  const CaptureStage stage = stage_receiver(app, stage_request);
  const bool display_capture = stage.display_id != 0 && stage.displays >= 2;
  if (stage.raised) streams->receiver_raised.store(true);

  CaptureParams cp;
  cp.sample_rate = 48000;
  cp.fps = 30;
  cp.audio_device = args.opt_text("audioDevice");
  cp.use_audio_input = true;
  cp.window_title = "Receiver";
  cp.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
  // One display: the receiver window itself is filmed (a display would show
  // whatever covers it).
  cp.use_display = display_capture;
  cp.display_id = display_capture ? stage.display_id : 0;
  if (display_capture) cp.crop = stage.area;
  cp.drop_counter = app.state<MainlineHealthState>()->rtmp_drops;
  auto sub = subscribe(app, cp);
  if (!sub) return CommandResult::Err(sub.error());
  CaptureLease lease = std::move(*sub);
  store_mixer(app, lease.mixer);

  auto bitrate = make_channel<double>(std::numeric_limits<std::size_t>::max());
  media::EncoderConfig cfg;
  cfg.output_url = url;
  cfg.video_bitrate = static_cast<std::uint64_t>(args.integer("videoBitrate"));
  cfg.audio_bitrate = 192000;
  cfg.width = 1920;
  cfg.height = 1080;
  cfg.fps = 30;
  cfg.sample_rate = 48000;
  cfg.channels = 2;
  cfg.use_hevc = false;
  auto hold = std::make_shared<ActivityHold>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Expected<std::unique_ptr<RecordingPipeline>> started = Unexpected{"not started"};
  try {
    started = RecordingPipeline::start({cfg, bitrate, lease.source, &app, app_clock(app), {}, hold,
                                        app.state<MainlineHealthState>()->rtmp_drops, ended});
  } catch (const std::exception& e) {
    release_capture(app);
    return CommandResult::Err(std::string("Pipeline thread launch failed: ") + e.what());
  }
  if (!started) {
    release_capture(app);
    return CommandResult::Err(started.error());
  }
  auto pipeline = std::move(*started);
  pipeline->keep(lease.keep);
  auto stream = std::make_shared<StreamingPipeline>(std::move(pipeline), bitrate, &app);
  bool conflict = false;
  {
    std::lock_guard<std::mutex> lock(streams->mu);
    if (streams->value) {
      conflict = true;
    } else {
      auto attach = app.state<StreamingAttachState>();
      {
        std::lock_guard<std::mutex> a(attach->mu);
        attach->value = std::make_shared<AttachedStream>(stream);
      }
      streams->value = stream;
      streams->ended = ended;
      hold->take();
    }
  }
  if (conflict) {
    stream.reset();
    release_capture(app);
    return CommandResult::Err("Streaming conflict detected. Please try again.");
  }
  return CommandResult::Ok();
}

CommandResult stop_ffmpeg_streaming(App& app, const Args&) { return stop_streaming_internal(app); }

}  // namespace cmd

CommandResult stop_streaming_internal(App& app) {
  {
    auto attach = app.state<StreamingAttachState>();
    std::lock_guard<std::mutex> lock(attach->mu);
    attach->value.reset();
  }
  std::shared_ptr<StreamingPipeline> stream;
  {
    auto st = app.state<StreamingState>();
    std::lock_guard<std::mutex> lock(st->mu);
    stream = std::move(st->value);
    st->value.reset();
    st->ended.reset();
  }
  if (!stream) return CommandResult::Err("Streaming is not active.");
  const bool finished = stream->pipeline().stop();
  if (app.state<PipelineState>()->empty()) {
    // Nothing films the receiver any more: it leaves its raised place.
    auto streams = app.state<StreamingState>();
    if (ReceiverStaging* staging = app.receiver_staging()) staging->release_after_capture(streams->receiver_raised);
    if (auto hold = stream->pipeline().activity()) hold->release();
  } else {
    // The recording still films it where it is.
    if (auto hold = stream->pipeline().activity()) hold->release();
  }
  if (stream->pipeline().finished()) {
    stream.reset();
  } else {
    // Dropping it would wait for the stream's end: the state keeps it.
    app.state<StreamingState>()->keep_finishing(std::move(stream));
  }
  release_capture(app);
  if (!finished) {
    log_line("[Pipeline]", "stream stop waited 30 s; the stream is still ending");
    return CommandResult::Err("Streaming stop timed out (30s): the stream is still ending");
  }
  return CommandResult::Ok();
}

}  // namespace zx

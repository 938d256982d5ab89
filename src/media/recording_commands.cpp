#include "media/recording_commands.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/receiver_staging.hpp"
#include "media/capture.hpp"
#include "media/capture_commands.hpp"
#include "media/capture_output.hpp"
#include "media/encoder.hpp"
#include "media/encoder_output.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace zx {

namespace {

// Where the capture films: the shell places the receiver window for it.
// Without windows there is nothing to place and the window itself is filmed.
CaptureStage stage_receiver(App& app, const StageRequest& request) {
  ReceiverStaging* staging = app.receiver_staging();
  return staging ? staging->stage_for_capture(request) : CaptureStage{};
}

}  // namespace

namespace {

bool host_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::optional<std::string> stream_address_problem(const std::string& address) {
  if (address.empty()) return "Stream address is empty";
  if (auto c = first_control_character(address)) return "Stream address contains a control character (" + *c + ")";
  if (!media::is_stream_url(address)) return "Only rtmp:// and rtmps:// stream URLs are accepted";
  const std::string rest = address.substr(address.find("://") + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user and password before the host stay as they are.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  std::string after_host;  // ":port" or nothing
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return "Stream address has an unclosed '[' in its host";
    host = authority.substr(1, close - 1);
    in6_addr six{};
    if (::inet_pton(AF_INET6, host.c_str(), &six) != 1) return "Stream address host [" + host + "] is no IPv6 address";
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host[0] != ':') return "Stream address has text after its host's ']'";
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) after_host = authority.substr(colon);
    if (host.empty()) return "Stream address has no host";
    if (!std::all_of(host.begin(), host.end(), host_name_character)) {
      return "Stream address host \"" + host + "\" has characters a host name cannot have";
    }
  }
  if (after_host.empty()) return std::nullopt;
  const std::string port = after_host.substr(1);
  if (port.empty()) return "Stream address has ':' but no port number after its host";
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "Stream address port \"" + port + "\" is not a number";
  }
  return stream_port_range_problem(port);
}

std::optional<std::string> stream_port_range_problem(std::string_view digits_text) {
  const std::string_view digits = digits_text.substr(std::min(digits_text.find_first_not_of('0'), digits_text.size()));
  if (digits.empty() || digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
    return "Stream address port " + std::string(digits_text) + " is out of range (1 to 65535)";
  }
  return std::nullopt;
}

std::optional<std::string> stream_key_problem(const std::string& key) {
  if (auto c = first_control_character(key)) return "Stream key contains a control character (" + *c + ")";
  return std::nullopt;
}

std::string stream_url(const std::string& rtmp_url, const std::string& key) {
  if (key.empty()) return rtmp_url;
  std::string base = rtmp_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + key;
}

// ---- Recording ----

namespace {

// What is wrong with a recording's save path; nullopt when it can be used.
// The default folder (the user's videos folder) is made on first use: a
// fresh machine may not have it yet.
std::optional<std::string> save_path_problem(const std::string& output_path) {
  namespace fs = std::filesystem;
  const fs::path path(output_path);
  if (output_path.empty() || (path.has_root_path() && path == path.root_path())) {
    return "Save path is invalid: " + output_path;
  }
  if (!path.is_absolute()) return "Save path is not absolute: " + output_path;
  const fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec) && parent.lexically_normal() == default_videos_dir().lexically_normal()) {
    fs::create_directories(parent, ec);
    ec.clear();
  }
  if (!fs::exists(parent, ec) || ec) return "Recording directory does not exist: " + parent.string();
  return std::nullopt;
}

std::string gib_text(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
  return buf;
}

// What is wrong with a recording's frame rate and picture size: out of
// range, or more than the encoder's memory bound.
std::optional<std::string> picture_problem(std::uint64_t fps, std::uint64_t width, std::uint64_t height) {
  if (fps == 0 || fps > 240) return "Invalid frame rate: " + std::to_string(fps) + " (1 to 240)";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0 || width > 8192 || height > 8192 || width % 2 || height % 2) {
    return "Invalid picture size: " + size + " (even, 2 to 8192)";
  }
  const std::uint64_t memory = media::encoder_memory_estimate(static_cast<std::uint32_t>(width),
                                                              static_cast<std::uint32_t>(height),
                                                              media::file_encoder_threads());
  if (memory > media::kEncoderMemoryBound) {
    return "Picture size " + size + " needs about " + gib_text(memory) + " of memory to encode; a recording may take at most " +
           gib_text(media::kEncoderMemoryBound);
  }
  return std::nullopt;
}

}  // namespace

namespace cmd {

CommandResult start_pipeline_recording(App& app, const Args& args) {
  const std::string output_path = args.text("outputPath");
  if (auto problem = save_path_problem(output_path)) return CommandResult::Err(*problem);
  const auto fps = static_cast<std::uint64_t>(args.integer("fps"));
  const auto width = static_cast<std::uint64_t>(args.integer("width"));
  const auto height = static_cast<std::uint64_t>(args.integer("height"));
  if (auto problem = picture_problem(fps, width, height)) return CommandResult::Err(*problem);
  const bool streaming = !app.state<StreamingAttachState>()->empty();

  CaptureOutputStart<RecordingPipeline> start;
  start.running_text = "Already recording. Stop the current recording first.";
  start.conflict_text = "Recording conflict — another recording started concurrently";
  start.clear_ended = [&app] { (void)stop_capture_output(app, *app.state<PipelineState>(), StopWhat::Ended); };
  start.prepare = [&]() -> Expected<LeaseRequest> {
    // With several displays and no stream, the receiver goes where it can be
    // filmed; a running stream has placed it already.
    StageRequest stage_request;
    stage_request.purpose = StagePurpose::Recording;
    stage_request.stream_running = streaming;
    (void)stage_receiver(app, stage_request);

    CaptureRequest request;
    request.sample_rate = 48000;
    request.fps = static_cast<std::uint32_t>(fps);
    request.audio_device = args.opt_text("audioDevice");
    request.use_audio_input = true;
    request.window_title = args.opt_text("windowTitle");
    request.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
    request.drop_counter = app.state<MainlineHealthState>()->rec_drops;
    return LeaseRequest(std::move(request));
  };
  start.launch = [&](const CaptureOutputLaunch& launch) -> Expected<std::shared_ptr<RecordingPipeline>> {
    EncoderPipelineStart encoder;
    encoder.config.output_url = output_path;
    encoder.config.video_bitrate = static_cast<std::uint64_t>(args.integer("videoBitrate"));
    encoder.config.audio_bitrate = static_cast<std::uint64_t>(args.integer("audioBitrate"));
    encoder.config.width = static_cast<std::uint32_t>(width);
    encoder.config.height = static_cast<std::uint32_t>(height);
    encoder.config.fps = static_cast<std::uint32_t>(fps);
    encoder.config.sample_rate = 48000;
    encoder.config.channels = 2;
    encoder.config.use_hevc = args.opt_text("codec") == std::optional<std::string>("hevc");
    encoder.drops = app.state<MainlineHealthState>()->rec_drops;
    encoder.audio_drop_ms = app.state<MainlineHealthState>()->rec_audio_drop_ms;
    encoder.pictures = app.state<MainlineHealthState>()->rec_pictures;
    encoder.launch_failure = "Failed to start recording pipeline: ";
    auto pipeline = start_encoder_pipeline(app, launch, encoder);
    if (!pipeline) return Unexpected{pipeline.error()};
    return std::shared_ptr<RecordingPipeline>(std::move(*pipeline));
  };
  return start_capture_output(app, *app.state<PipelineState>(), start);
}

CommandResult stop_pipeline_recording(App& app, const Args&) { return stop_pipeline_internal(app); }

}  // namespace cmd

CommandResult stop_pipeline_internal(App& app) {
  const CaptureOutputStop stop = stop_capture_output(app, *app.state<PipelineState>());
  if (!stop.ended) {
    log_line("[Pipeline]", "the stop waited its bound; the recording is still finishing");
    return CommandResult::Err(kRecordingStillFinishing);
  }
  // A recording that failed is never answered as saved.
  if (stop.failure) return CommandResult::Err(*stop.failure);
  return CommandResult::Ok();
}

// ---- Streaming ----

namespace {

CaptureOutputStop stop_stream(App& app, StopWhat what) {
  auto streams = app.state<StreamingState>();
  // The recording start no longer sees a stream (nor one a start under way
  // stored before this stop took it).
  auto detach = [&app] {
    auto attach = app.state<StreamingAttachState>();
    std::lock_guard<std::mutex> lock(attach->mu);
    attach->value.reset();
  };
  detach();
  return stop_capture_output(app, *streams, what, [&app, &streams, &detach] {
    detach();
    // Nothing films the receiver any more: it leaves its raised place. A
    // recording still running films it where it is.
    if (!app.state<PipelineState>()->empty()) return;
    if (ReceiverStaging* staging = app.receiver_staging()) staging->release_after_capture(streams->receiver_raised);
  });
}

}  // namespace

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
  // The address and key are checked before anything starts: only network
  // outputs (a page value must never name a local file), and nothing that
  // would reach the ingest as another command or name.
  const std::string address = args.text("rtmpUrl");
  const std::string key = args.text("streamKey");
  if (auto problem = stream_address_problem(address)) return CommandResult::Err(*problem);
  if (auto problem = stream_key_problem(key)) return CommandResult::Err(*problem);
  const std::string url = stream_url(address, key);
  auto streams = app.state<StreamingState>();

  CaptureOutputStart<StreamingPipeline> start;
  start.running_text = "Already streaming. Stop the current stream first.";
  start.conflict_text = "Streaming conflict detected. Please try again.";
  start.clear_ended = [&app] { (void)stop_stream(app, StopWhat::Ended); };
  start.prepare = [&]() -> Expected<LeaseRequest> {
    const MediaPlatform platform = app.state<SharedCaptureState>()->platform();
    if (!platform.engine || !platform.engine->is_supported()) {
      return Unexpected{"Screen capture is not supported on this system."};
    }
    if (!platform.engine->has_permission()) {
      platform.engine->request_permission();
      return Unexpected{
          "Screen recording permission required. Go to System Settings → Privacy & Security → Screen Recording and "
          "allow Zemlox."};
    }
    // With several displays the receiver is put where it can be filmed, and
    // the part of its display that shows the graphics is captured.
    StageRequest stage_request;
    stage_request.purpose = StagePurpose::Streaming;
    const CaptureStage stage = stage_receiver(app, stage_request);
    const bool display_capture = stage.display_id != 0 && stage.displays >= 2;
    if (stage.raised) streams->receiver_raised.store(true);

    CaptureRequest request;
    request.sample_rate = 48000;
    request.fps = 30;
    request.audio_device = args.opt_text("audioDevice");
    request.use_audio_input = true;
    request.window_title = "Receiver";
    request.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
    // One display: the receiver window itself is filmed (a display would show
    // whatever covers it).
    request.use_display = display_capture;
    request.display_id = display_capture ? stage.display_id : 0;
    if (display_capture) request.crop = stage.area;
    request.drop_counter = app.state<MainlineHealthState>()->rtmp_drops;
    return LeaseRequest(std::move(request));
  };
  start.launch = [&](const CaptureOutputLaunch& launch) -> Expected<std::shared_ptr<StreamingPipeline>> {
    EncoderPipelineStart encoder;
    encoder.config.output_url = url;
    encoder.config.video_bitrate = static_cast<std::uint64_t>(args.integer("videoBitrate"));
    encoder.config.audio_bitrate = 192000;
    encoder.config.width = 1920;
    encoder.config.height = 1080;
    encoder.config.fps = 30;
    encoder.config.sample_rate = 48000;
    encoder.config.channels = 2;
    encoder.config.use_hevc = false;
    encoder.bitrate = make_channel<double>(std::numeric_limits<std::size_t>::max());
    encoder.drops = app.state<MainlineHealthState>()->rtmp_drops;
    encoder.audio_drop_ms = app.state<MainlineHealthState>()->rtmp_audio_drop_ms;
    encoder.pictures = app.state<MainlineHealthState>()->rtmp_pictures;
    encoder.launch_failure = "Pipeline thread launch failed: ";
    auto pipeline = start_encoder_pipeline(app, launch, encoder);
    if (!pipeline) return Unexpected{pipeline.error()};
    return std::make_shared<StreamingPipeline>(std::move(*pipeline), encoder.bitrate, &app);
  };
  // The recording start sees the stream from the moment it is stored.
  start.stored = [&app](const std::shared_ptr<StreamingPipeline>& stream) {
    auto attach = app.state<StreamingAttachState>();
    std::lock_guard<std::mutex> lock(attach->mu);
    attach->value = std::make_shared<AttachedStream>(stream);
  };
  return start_capture_output(app, *streams, start);
}

CommandResult stop_ffmpeg_streaming(App& app, const Args&) { return stop_streaming_internal(app); }

}  // namespace cmd

CommandResult stop_streaming_internal(App& app) {
  const CaptureOutputStop stop = stop_stream(app, StopWhat::All);
  // One that ended by itself (its failure was told then) was not running.
  if (!stop.was_running || stop.had_ended) return CommandResult::Err("Streaming is not active.");
  if (!stop.ended) {
    log_line("[Pipeline]", "the stream stop waited its bound; the stream is still ending");
    return CommandResult::Err(kStreamStillEnding);
  }
  return CommandResult::Ok();
}

}  // namespace zx

#include "media/recording_commands.hpp"

#include "common/text.hpp"
#include "lib/app.hpp"
#include "lib/placement.hpp"
#include "lib/receiver_shim.hpp"
#include "lib/window_host.hpp"
#include "media/capture.hpp"
#include "media/capture_access.hpp"
#include "media/capture_commands.hpp"
#include "media/encoder_output.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

#include <cmath>
#include <filesystem>
#include <future>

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

// Window work belongs to the main thread. A main thread that no longer runs
// its loop (late in shut-down) must not hang a command: the wait is bounded.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

template <typename F>
auto on_main(App& app, F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  if (app.main_thread().is_current()) return fn();
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  app.main_thread().post([fn = std::move(fn), done]() mutable {
    try {
      done->set_value(fn());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (fut.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
  try {
    return fut.get();
  } catch (const std::exception& e) {
    log_line("[Pipeline]", std::string("window work failed: ") + e.what());
    return std::nullopt;
  }
}

// Runs `fn` on the main thread and waits for it (bounded).
template <typename F>
void run_on_main(App& app, F fn) {
  on_main(app, [fn = std::move(fn)]() mutable {
    fn();
    return true;
  });
}

// Displays of the window system; nullopt when they cannot be listed.
std::optional<std::vector<DisplayRecord>> displays_of(App& app) {
  auto listed = on_main(app, [&app] { return list_displays(app); });
  if (!listed || !*listed) return std::nullopt;
  return **listed;
}

std::size_t display_count(App& app) {
  auto d = displays_of(app);
  return d ? d->size() : 0;
}

bool receiver_exists(App& app) {
  WindowHost* w = app.windows();
  if (!w) return false;
  return on_main(app, [w] { return w->exists(win::kReceiver); }).value_or(false);
}

std::variant<CaptureLease, std::string> subscribe(App& app, const CaptureParams& p) {
  if (!capture_access().subscribe) return std::string("Screen capture is not supported on this system.");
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

RecordingReceiverTarget recording_receiver_target(const std::vector<DisplayRecord>& displays) {
  RecordingReceiverTarget t;
  const DisplayRecord* d = nullptr;
  for (const auto& rec : displays) {
    if (!rec.is_primary) {
      d = &rec;
      break;
    }
  }
  if (!d && !displays.empty()) d = &displays.front();
  if (!d) return t;
  const double w = d->width;
  const double h = d->height;
  if (w * 9 / 16 <= h) {
    t.width = w;
    t.height = w * 9 / 16;
  } else {
    t.width = h * 16 / 9;
    t.height = h;
  }
  t.position = std::make_pair(double(d->x), double(d->y));
  return t;
}

bool receiver_already_placed(bool fullscreen, std::optional<std::pair<long, long>> inner_px, double scale,
                             const RecordingReceiverTarget& target) {
  if (fullscreen) return true;
  if (!inner_px) return false;
  return inner_px->first == std::lround(target.width * scale) && inner_px->second == std::lround(target.height * scale);
}

void prepare_receiver_for_recording(App& app) {
  using std::chrono::milliseconds;
  WindowHost* w = app.windows();
  if (!w || !receiver_exists(app)) return;
  const std::string r = win::kReceiver;
  run_on_main(app, [w, r] {
    w->unminimize(r);
    w->show(r);
  });
  if (auto d = displays_of(app); d && d->size() > 1) {
    app.main_thread().post([&app] { shim::set_receiver_above_menubar(app); });
  }
  const RecordingReceiverTarget target =
      recording_receiver_target(displays_of(app).value_or(std::vector<DisplayRecord>{}));

  struct Seen {
    std::optional<std::pair<long, long>> inner_px;
    double scale = 1.0;
    bool fullscreen = false;
  };
  const Seen seen = on_main(app, [w, r] {
                      Seen s;
                      if (auto st = w->state(r)) {
                        s.scale = st->scale > 0 ? st->scale : 1.0;
                        s.fullscreen = st->fullscreen;
                        s.inner_px = std::make_pair(std::lround(st->width * s.scale), std::lround(st->height * s.scale));
                      }
                      return s;
                    }).value_or(Seen{});

  if (receiver_already_placed(seen.fullscreen, seen.inner_px, seen.scale, target)) {
    run_on_main(app, [w, r] { w->focus(r); });
    app.clock().sleep_for(milliseconds(800));
    return;
  }
  run_on_main(app, [w, r] { w->set_fullscreen(r, false); });
  app.clock().sleep_for(milliseconds(300));
  run_on_main(app, [w, r, target] {
    set_size(*w, r, target.width, target.height);
    if (target.position) set_position(*w, r, target.position->first, target.position->second);
    w->focus(r);
  });
  app.clock().sleep_for(milliseconds(2000));
}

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
  if (!fs::exists(parent, ec) || ec) {
    return CommandResult::Err("Recording directory does not exist: " + parent.string());
  }
  auto pipelines = app.state<PipelineState>();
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
  const bool single = display_count(app) < 2;
  if (!single && !streaming) prepare_receiver_for_recording(app);

  CaptureParams cp;
  cp.sample_rate = 48000;
  cp.fps = static_cast<std::uint32_t>(fps);
  cp.audio_device = args.opt_text("audioDevice");
  cp.use_audio_input = true;
  cp.window_title = args.opt_text("windowTitle");
  cp.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
  cp.drop_counter = app.state<MainlineHealthState>()->rec_drops;
  auto sub = subscribe(app, cp);
  if (auto* err = std::get_if<std::string>(&sub)) return CommandResult::Err(*err);
  CaptureLease lease = std::move(std::get<CaptureLease>(sub));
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
  std::variant<std::unique_ptr<RecordingPipeline>, std::string> started;
  try {
    started = RecordingPipeline::start({cfg, nullptr, lease.source, &app, app_clock(app), {}, hold});
  } catch (const std::exception& e) {
    release_capture(app);
    return CommandResult::Err(std::string("Failed to start recording pipeline: ") + e.what());
  }
  if (auto* err = std::get_if<std::string>(&started)) {
    release_capture(app);
    return CommandResult::Err(*err);
  }
  std::shared_ptr<RecordingPipeline> pipeline(std::move(std::get<std::unique_ptr<RecordingPipeline>>(started)));
  pipeline->keep(lease.keep);
  bool conflict = false;
  {
    std::lock_guard<std::mutex> lock(pipelines->mu);
    if (pipelines->value) {
      conflict = true;
    } else {
      pipelines->value = pipeline;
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
  }
  if (!pipeline) return CommandResult::Ok();
  const bool finished = pipeline->stop();
  if (auto hold = pipeline->activity()) hold->release();
  pipeline.reset();
  release_capture(app);
  if (!finished) {
    log_line("[Pipeline]", "stop waited 30 s; the recording is still finishing");
    return CommandResult::Err("Recording stop timed out (30s): the file may still be finishing");
  }
  return CommandResult::Ok();
}

// ---- Streaming ----

StreamingPipeline::StreamingPipeline(std::unique_ptr<RecordingPipeline> p, ChannelPtr<double> bitrate, App* app)
    : pipeline_(std::move(p)) {
  forwarder_ = std::thread([bitrate, app] {
    // Ends when the pipeline closes the channel.
    while (auto kbit = bitrate->recv()) {
      if (app) app->emit("stream_bitrate", *kbit);
    }
  });
}

StreamingPipeline::~StreamingPipeline() {
  const bool finished = pipeline_->finished();
  pipeline_.reset();
  if (forwarder_.joinable()) {
    // A pipeline still finishing closes the channel later; do not wait for it.
    if (!finished || forwarder_.get_id() == std::this_thread::get_id()) {
      forwarder_.detach();
    } else {
      forwarder_.join();
    }
  }
}

namespace cmd {

CommandResult start_ffmpeg_streaming(App& app, const Args& args) {
  auto streams = app.state<StreamingState>();
  if (!streams->empty()) return CommandResult::Err("Already streaming. Stop the current stream first.");
  const std::string url = stream_url(args.text("rtmpUrl"), args.text("streamKey"));
  // Only network outputs: a page value must never name a local file.
  if (!media::is_stream_url(url)) return CommandResult::Err("Only rtmp:// and rtmps:// stream URLs are accepted");

  // With several displays the receiver is put where it can be filmed, and
  // the part of its display that shows the graphics is captured.
  const std::size_t displays = display_count(app);
  std::optional<CaptureArea> crop;
  if (displays >= 2) {
    crop = prepare_receiver_capture(app);
    if (WindowHost* w = app.windows()) {
      run_on_main(app, [w] {
        if (w->exists(win::kReceiver)) w->focus(win::kReceiver);
      });
    }
  }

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

  // The display id in the capture engine's numbering.
  const std::uint32_t display_id = platform.receiver ? platform.receiver->receiver_display_id() : 0;
  const bool display_capture = display_id != 0 && displays >= 2;
  if (display_capture) {
    run_on_main(app, [&app] { shim::set_receiver_above_menubar(app); });
    streams->receiver_raised.store(true);
  }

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
  cp.display_id = display_capture ? display_id : 0;
  if (display_capture) cp.crop = crop;
  cp.drop_counter = app.state<MainlineHealthState>()->rtmp_drops;
  auto sub = subscribe(app, cp);
  if (auto* err = std::get_if<std::string>(&sub)) return CommandResult::Err(*err);
  CaptureLease lease = std::move(std::get<CaptureLease>(sub));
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
  std::variant<std::unique_ptr<RecordingPipeline>, std::string> started;
  try {
    started = RecordingPipeline::start({cfg, bitrate, lease.source, &app, app_clock(app), {}, hold});
  } catch (const std::exception& e) {
    release_capture(app);
    return CommandResult::Err(std::string("Pipeline thread launch failed: ") + e.what());
  }
  if (auto* err = std::get_if<std::string>(&started)) {
    release_capture(app);
    return CommandResult::Err(*err);
  }
  auto pipeline = std::move(std::get<std::unique_ptr<RecordingPipeline>>(started));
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
  }
  if (!stream) return CommandResult::Err("Streaming is not active.");
  stream->pipeline().stop();
  if (app.state<PipelineState>()->empty()) {
    // Nothing films the receiver any more: it leaves its raised place.
    auto streams = app.state<StreamingState>();
    run_on_main(app, [&app, streams] { retreat_receiver_window(app, streams->receiver_raised); });
    if (auto hold = stream->pipeline().activity()) hold->release();
    run_on_main(app, [&app] { shim::restore_receiver_level(app); });
  } else {
    // The recording still films it where it is.
    if (auto hold = stream->pipeline().activity()) hold->release();
  }
  stream.reset();
  release_capture(app);
  return CommandResult::Ok();
}

}  // namespace zx

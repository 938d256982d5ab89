#include "ndi/send.hpp"

#include "common/named_thread.hpp"
#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "media/capture.hpp"
#include "media/capture_output.hpp"
#include "media/mixer.hpp"
#include "ndi/states.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

namespace zx::ndi {

namespace {

constexpr auto kSendWait = std::chrono::milliseconds(50);
constexpr auto kCreateRetry = std::chrono::seconds(2);
constexpr auto kBlankLinger = std::chrono::milliseconds(150);
constexpr auto kBackpressurePeriod = std::chrono::seconds(30);

void emit_crashed(const Emit& emit) {
  if (emit) emit("ndi-send-status", json{{"state", "crashed"}});
}

// Closes the send channel when the last of its producers (forwarder, bridge)
// lets go of it: the send thread then sees it disconnected.
struct Producer {
  explicit Producer(std::shared_ptr<SendChannel> ch) : channel(std::move(ch)) {}
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  std::shared_ptr<SendChannel> channel;
  ~Producer() {
    if (channel) channel->close();
  }
};

}  // namespace

FrameRate exact_frame_rate(double fps) {
  const double whole = std::round(fps);
  if (std::fabs(fps - whole) < 1e-6) return {static_cast<int>(whole) * 1000, 1000};
  const double ntsc = std::round(fps * 1.001);
  if (std::fabs(fps - ntsc * 1000.0 / 1001.0) < 1e-3) return {static_cast<int>(ntsc) * 1000, 1001};
  return {static_cast<int>(std::lround(fps * 1000.0)), 1000};
}

VideoFrameV2 video_record(const std::uint8_t* bytes, int width, int height, double fps) {
  VideoFrameV2 v;
  v.xres = width;
  v.yres = height;
  v.fourcc = kFourccBGRA;
  const FrameRate r = exact_frame_rate(fps);
  v.frame_rate_n = r.n;
  v.frame_rate_d = r.d;
  v.picture_aspect_ratio = height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 0.0f;
  v.frame_format = kFrameFormatProgressive;
  v.timecode = 0;
  v.data = const_cast<std::uint8_t*>(bytes);  // the runtime only reads it
  v.line_stride_bytes = 4 * width;
  v.metadata = nullptr;
  v.timestamp = 0;
  return v;
}

AudioFrameInterleaved32f audio_record(const AudioChunk& chunk) {
  AudioFrameInterleaved32f a;
  a.sample_rate = static_cast<int>(chunk.sample_rate);
  a.channels = chunk.channels;
  a.samples = chunk.channels ? static_cast<int>(chunk.samples.size() / chunk.channels) : 0;
  a.timecode = 0;
  a.data = const_cast<float*>(chunk.samples.data());  // the runtime copies it during the call
  a.timestamp = 0;
  return a;
}

void send_blank_frame(const Runtime& rt, SendHandle sender, int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::vector<std::uint8_t> black(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  const VideoFrameV2 v = video_record(black.data(), width, height);
  rt.fn().send_send_video_v2(sender, &v);
}

void run_send(const Runtime& rt, SendChannel& channel, const std::atomic<bool>& stop, Clock& clock) {
  SendCreate settings;
  settings.name = kSourceName;
  settings.groups = nullptr;
  settings.clock_video = false;
  settings.clock_audio = false;

  auto send_audio = [&](SendHandle s, const AudioChunkPtr& chunk) {
    if (!chunk || chunk->channels == 0) return;
    const AudioFrameInterleaved32f a = audio_record(*chunk);
    rt.fn().util_send_send_audio_interleaved_32f(s, &a);
  };

  while (!stop.load()) {
    SendHandle s = rt.fn().send_create(&settings);
    if (!s) {
      log_line("[NDI Send]", "NDIlib_send_create failed, retrying in 2s");
      const auto until = clock.now() + kCreateRetry;
      while (!stop.load() && clock.now() < until) clock.sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    log_line("[NDI Send]", "Sender ready");
    // The picture whose bytes the runtime may still read (async send): kept
    // alive until the next video call on this sender.
    AlphaFramePtr held;
    while (!stop.load()) {
      auto item = channel.recv_for(kSendWait);
      if (!item) {
        if (channel.closed() && channel.size() == 0) {
          log_line("[NDI Send]", "bridge disconnected, send thread exiting");
          break;
        }
        continue;
      }
      if (auto* chunk = std::get_if<AudioChunkPtr>(&*item)) {
        send_audio(s, *chunk);
        continue;
      }
      AlphaFramePtr candidate = std::get<AlphaFramePtr>(std::move(*item));
      // Only the newest waiting picture goes out; audio keeps its order.
      while (auto more = channel.try_recv()) {
        if (auto* chunk = std::get_if<AudioChunkPtr>(&*more)) {
          send_audio(s, *chunk);
        } else {
          candidate = std::get<AlphaFramePtr>(std::move(*more));
        }
      }
      if (!candidate || !candidate->pixels) continue;
      const auto w = static_cast<int>(candidate->width), h = static_cast<int>(candidate->height);
      if (w <= 0 || h <= 0 || candidate->pixels->size() < static_cast<std::size_t>(w) * h * 4) continue;
      const VideoFrameV2 v = video_record(candidate->pixels->data(), w, h);
      rt.fn().send_send_video_async_v2(s, &v);
      held = std::move(candidate);
    }
    if (held) {
      send_blank_frame(rt, s, static_cast<int>(held->width), static_cast<int>(held->height));
      clock.sleep_for(kBlankLinger);
      held.reset();
    }
    rt.fn().send_destroy(s);
    log_line("[NDI Send]", "Sender destroyed");
    break;
  }
  log_line("[NDI Send]", "Thread exiting");
}

// ---- The running sender ----

class Sender : public CaptureOutput {
 public:
  ~Sender() override {
    request_stop();
    join();
  }

  // Tells every piece that was started to end; each thread then ends by
  // itself (the send thread within its 50 ms wait, after the blank picture).
  void request_stop() override {
    stop->store(true);
    bridge_stop->stop();
    picture_lease();  // closes the forwarder's channel
  }
  // Once every thread has ended they are joined and the capture is given back.
  bool wait_ended(Clock& clock, Clock::duration bound) override {
    const bool ended = clock.wait_for(
        [this] { return std::all_of(ends.begin(), ends.end(), [](const StopSignalPtr& e) { return e->stopped(); }); },
        bound);
    if (ended) join();
    return ended;
  }

  // A thread's end, raised by the thread as its last act. Taken for the
  // forwarder, the bridge and the send thread, in that order.
  StopSignalPtr thread_end() { return ends.emplace_back(std::make_shared<StopSignal>()); }
  // A thread the system refused never raises its end.
  void refused() {
    const NamedThread* threads[] = {&forwarder, &bridge, &send_thread};
    for (std::size_t i = 0; i < ends.size() && i < 3; ++i) {
      if (!threads[i]->joinable()) ends[i]->stop();
    }
  }

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopSignal> bridge_stop = std::make_shared<StopSignal>();
  std::shared_ptr<SendChannel> channel = std::make_shared<SendChannel>(kSendChannelCapacity);
  std::shared_ptr<std::atomic<std::uint32_t>> video_drops = std::make_shared<std::atomic<std::uint32_t>>(0);

  // The shared capture (its audio) and the transparent capture (its pictures).
  LeaseRelease capture_lease;
  LeaseRelease picture_lease;
  // The capture's receivers until the bridge takes them.
  std::shared_ptr<CaptureSubscription> audio;

  NamedThread forwarder;
  NamedThread bridge;
  NamedThread send_thread;

 private:
  // Joins the threads in an order that lets each end by itself; safe on a
  // partly started sender and from the stop and the owner alike.
  void join() {
    std::lock_guard<std::mutex> lock(join_mu_);
    forwarder.join();
    bridge.join();
    audio.reset();
    capture_lease();
    send_thread.join();
  }

  std::vector<StopSignalPtr> ends;  // one for each thread started, filled by the start only
  std::mutex join_mu_;
};

namespace {

// Raises a thread's end however the thread leaves.
struct EndMark {
  StopSignalPtr end;
  ~EndMark() { end->stop(); }
};

}  // namespace

namespace {

// Thread "ndi-send-alpha-fwd".
void forward_pictures(std::shared_ptr<AlphaChannel> frames, std::shared_ptr<Producer> tx,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint32_t>> drops,
                      Emit emit) {
  while (auto f = frames->recv()) {
    if (tx->channel->try_send(SendItem{std::move(*f)}) != SendResult::Ok) drops->fetch_add(1);
  }
  tx.reset();
  if (!stop->load()) {
    log_line("[NDI Send]", "★ 共有アルファキャプチャが予期せず終了 — NDI video has silently stopped");
    emit_crashed(emit);
  }
}

// Thread "ndi-send-bridge": the shared capture's audio into the send
// channel; its pictures are released at once (the picture comes from the
// transparent feed).
void bridge_audio(std::shared_ptr<CaptureSubscription> sub, std::shared_ptr<StopSignal> stop,
                  std::shared_ptr<Producer> tx, std::shared_ptr<std::atomic<std::uint32_t>> video_drops,
                  Clock& clock) {
  std::uint32_t audio_drops = 0;
  auto deadline = clock.now() + kBackpressurePeriod;
  for (;;) {
    if (stop->stopped()) {
      log_line("[NDI Send]", "bridge: stop signal received");
      break;
    }
    while (sub->video.try_recv()) {
    }
    if (sub->video.closed() && sub->video.size() == 0) {
      log_line("[NDI Send]", "bridge: video channel closed");
      break;
    }
    auto chunk = sub->audio.recv_for(std::chrono::milliseconds(10));
    if (chunk) {
      const SendResult r = tx->channel->try_send(SendItem{std::move(*chunk)});
      if (r == SendResult::Full) {
        ++audio_drops;
      } else if (r == SendResult::Closed) {
        log_line("[NDI Send]", "bridge: send thread disconnected (audio)");
        break;
      }
    } else if (sub->audio.closed() && sub->audio.size() == 0) {
      log_line("[NDI Send]", "bridge: audio channel closed");
      break;
    }
    if (clock.now() >= deadline) {
      const std::uint32_t v = video_drops->exchange(0);
      if (v || audio_drops) {
        log_line("[NDI Send]", "backpressure: dropped " + std::to_string(v) + " video + " +
                                   std::to_string(audio_drops) + " audio in last 30s");
      }
      audio_drops = 0;
      deadline = clock.now() + kBackpressurePeriod;
    }
  }
  const std::uint32_t v = video_drops->exchange(0);
  if (v || audio_drops) {
    log_line("[NDI Send]", "bridge ended; final period: " + std::to_string(v) + " video + " +
                               std::to_string(audio_drops) + " audio dropped");
  }
  log_line("[NDI Send]", "bridge task ended");
  sub->audio = {};
  sub->video = {};
}

}  // namespace

bool is_send_active(const NdiState& state) { return state.send_active(); }

CommandResult stop_send_internal(App& app) {
  if (!stop_capture_output(app, app.state<NdiState>()->send).ended) {
    log_line("[NDI Send]", "the stop waited 10 s; the sender is still ending");
    return CommandResult::Err(kSendStillEnding);
  }
  return CommandResult::Ok();
}

CommandResult start_send(App& app) {
  auto rt = app.state<NdiState>()->runtime_or_process();
  if (!initialize_once(rt.get())) return CommandResult::Err("NDI SDK initialization failed");

  CaptureOutputStart<Sender> start;
  // A sender that is on is stopped first; one that a start running at the
  // same time stored first is stopped too: one sender stays.
  start.while_running = WhileRunning::Replace;
  start.keeps_display_awake = false;
  start.clear_ended = [&app] { (void)stop_capture_output(app, app.state<NdiState>()->send, StopWhat::Stored); };
  start.prepare = [&app]() -> Expected<LeaseRequest> {
    CaptureRequest capture;
    capture.sample_rate = 48000;
    capture.fps = 30;
    capture.use_audio_input = true;
    // The receiver window as every capture of it finds it.
    capture.window_title = "Receiver";
    capture.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
    LeaseRequest request(std::move(capture));
    request.keep_mixer = true;
    request.receiver = 1;
    return request;
  };
  // Whatever fails from here on undoes everything before it: NDI send is
  // never reported on without running.
  start.launch = [&app, rt](const CaptureOutputLaunch& launch) -> Expected<std::shared_ptr<Sender>> {
    auto s = std::make_shared<Sender>();
    s->capture_lease = launch.lease.release;
    s->picture_lease = launch.alpha.release;
    s->audio = launch.lease.keep;
    s->audio->clock.reset();
    s->audio->mixer.reset();

    Emit emit = [&app](const std::string& e, const json& p) { app.emit(e, p); };
    Clock* clock = &app.clock();
    try {
      auto tx = std::make_shared<Producer>(s->channel);
      s->forwarder = NamedThread("ndi-send-alpha-fwd", [frames = launch.alpha.feed.frames, tx, stop = s->stop,
                                                        drops = s->video_drops, emit, end = s->thread_end()] {
        EndMark mark{end};
        forward_pictures(frames, tx, stop, drops, emit);
      });
      auto audio = std::move(s->audio);
      s->bridge = NamedThread("ndi-send-bridge", [audio, stop = s->bridge_stop, tx, drops = s->video_drops, clock,
                                                  end = s->thread_end()]() mutable {
        EndMark mark{end};
        bridge_audio(std::move(audio), std::move(stop), std::move(tx), drops, *clock);
      });
      tx.reset();
      s->send_thread = NamedThread("ndi-send", [rt, channel = s->channel, stop = s->stop, clock, emit,
                                                end = s->thread_end()] {
        EndMark mark{end};
        try {
          run_send(*rt, *channel, *stop, *clock);
        } catch (...) {
          log_line("[NDI Send]", "★ Thread panicked — NDI send has silently stopped");
          emit_crashed(emit);
        }
        // No one reads the channel any more: producers see it closed.
        channel->close();
      });
    } catch (const std::system_error& e) {
      s->refused();
      s->request_stop();  // dropping it joins what was started
      return Unexpected{std::string(e.what())};
    }
    return s;
  };
  start.started = [](const std::shared_ptr<Sender>&) {
    log_line("[NDI]", std::string("Send started as \"") + kSourceName + "\"");
  };
  return start_output<Sender>(app, app.state<NdiState>()->send, start);
}

LiveOutput send_live_output(App& app, std::function<void()> stop) {
  auto ndi = app.state<NdiState>();
  return capture_live_output(app, "Streaming", std::shared_ptr<CaptureOutputSlot<Sender>>(ndi, &ndi->send),
                             std::move(stop), Clock::duration::zero());
}

}  // namespace zx::ndi

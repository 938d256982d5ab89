#include "media/master_preview.hpp"

#include "common/priority.hpp"
#include "common/named_thread.hpp"
#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"
#include "core/receiver_staging.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"
#include "media/half_bgra_to_yuv420.hpp"
#include "media/states.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}
#include <turbojpeg.h>

#include <boost/asio/post.hpp>

#include <cstring>

namespace zx {

namespace {

void say(const std::string& line) { log_line("[MasterPreview]", line); }

}  // namespace

// ---------------------------------------------------------------- encoders

PreviewJpegEncoder::PreviewJpegEncoder() = default;

PreviewJpegEncoder::~PreviewJpegEncoder() {
  if (sws_) sws_freeContext(sws_);
  if (codec_) avcodec_free_context(&codec_);
  if (frame_) av_frame_free(&frame_);
  if (packet_) av_packet_free(&packet_);
}

std::optional<std::vector<std::uint8_t>> PreviewJpegEncoder::encode(const std::uint8_t* bgra, std::size_t bytes,
                                                                    std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || bytes < static_cast<std::size_t>(w) * h * 4) return std::nullopt;
  // A picture of exactly twice the preview's size (the receiver's 1920 x
  // 1080) is halved by our own loop; other sizes go through the scaler.
  const bool halve = w == 2 * kPreviewWidth && h == 2 * kPreviewHeight;
  if (!halve && (!sws_ || sws_w_ != w || sws_h_ != h)) {
    auto made = media::create_sws_context(static_cast<int>(w), static_cast<int>(h), kPreviewWidth, kPreviewHeight,
                                   AV_PIX_FMT_YUVJ420P);
    if (auto* ctx = std::get_if<ff::SwsPtr>(&made)) {
      if (sws_) sws_freeContext(sws_);
      sws_ = ctx->release();
      sws_w_ = w;
      sws_h_ = h;
    } else {
      return std::nullopt;
    }
  }
  if (!codec_) {
    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!mjpeg) return std::nullopt;
    AVCodecContext* c = avcodec_alloc_context3(mjpeg);
    if (!c) return std::nullopt;
    c->width = kPreviewWidth;
    c->height = kPreviewHeight;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = AVRational{1, 15};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 6;  // 708: quantiser 6
    if (avcodec_open2(c, mjpeg, nullptr) < 0) {
      avcodec_free_context(&c);
      return std::nullopt;  // the next picture tries again
    }
    codec_ = c;
  }
  if (!frame_) {
    frame_ = av_frame_alloc();
    if (!frame_) return std::nullopt;
    frame_->format = AV_PIX_FMT_YUVJ420P;
    frame_->width = kPreviewWidth;
    frame_->height = kPreviewHeight;
    if (av_frame_get_buffer(frame_, 32) < 0) {
      av_frame_free(&frame_);
      return std::nullopt;
    }
  }
  if (!packet_ && !(packet_ = av_packet_alloc())) return std::nullopt;
  // The encoder may still hold a reference to the previous picture's planes.
  if (av_frame_make_writable(frame_) < 0) return std::nullopt;
  if (halve) {
    media::half_bgra_to_yuv420(bgra, static_cast<int>(w * 4), static_cast<int>(kPreviewWidth), static_cast<int>(kPreviewHeight),
                               {{frame_->data[0], frame_->data[1], frame_->data[2]},
                                {frame_->linesize[0], frame_->linesize[1], frame_->linesize[2]}});
  } else {
    const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(w * 4), 0, 0, 0};
    if (sws_scale(sws_, src, src_stride, 0, static_cast<int>(h), frame_->data, frame_->linesize) <= 0) {
      return std::nullopt;
    }
  }
  frame_->pts = counter_++;
  if (avcodec_send_frame(codec_, frame_) < 0) return std::nullopt;
  if (avcodec_receive_packet(codec_, packet_) < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  if (packet_->size > 0) out.emplace(packet_->data, packet_->data + packet_->size);
  av_packet_unref(packet_);
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_bgra_to_jpeg(const std::uint8_t* bgra, std::size_t bytes,
                                                             std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || bytes < static_cast<std::size_t>(w) * h * 4) return std::nullopt;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kPreviewWidth) * kPreviewHeight * 3);
  for (std::uint32_t y = 0; y < kPreviewHeight; ++y) {
    const std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * h / kPreviewHeight);
    const std::uint8_t* row = bgra + static_cast<std::size_t>(sy) * w * 4;
    unsigned char* d = rgb.data() + static_cast<std::size_t>(y) * kPreviewWidth * 3;
    for (std::uint32_t x = 0; x < kPreviewWidth; ++x, d += 3) {
      const std::uint8_t* p = row + static_cast<std::size_t>(static_cast<std::uint64_t>(x) * w / kPreviewWidth) * 4;
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
    }
  }
  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::optional<std::vector<std::uint8_t>> jpeg;
  if (tjCompress2(tj, rgb.data(), kPreviewWidth, kPreviewWidth * 3, kPreviewHeight, TJPF_RGB, &out, &size,
                  TJSAMP_420, 65, 0) == 0) {
    jpeg.emplace(out, out + size);
  }
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// ---------------------------------------------------------------- the running preview

class MasterPreview {
 public:
  MasterPreview(CaptureSubscription sub, HubPtr<JpegFrame> hub, Clock& clock)
      : sub_(std::move(sub)), hub_(std::move(hub)), clock_(clock) {}

  // `died` runs on the encode thread when the capture ended by itself.
  void run(std::function<void()> died) {
    died_ = std::move(died);
    encode_ = NamedThread("master-preview", [this] { encode_loop(); });
    audio_ = NamedThread("preview-audio", [this] { audio_drain(); });
  }

  // A preview dropped with its state (shutdown): its threads end and are joined.
  ~MasterPreview() { stop(); }

  // Ends and joins both threads (never from one of them).
  void stop() {
    stop_.stop();
    // The encode loop may be waiting for a picture that a still receiver
    // never brings: its channel closes.
    if (const auto& video = sub_.video.channel()) video->close();
    encode_.join();
    audio_.join();
  }

 private:
  void encode_loop() {
    // The operator's preview gives way to the outputs when the machine is
    // busy: a late preview picture is dropped, a late output picture is not.
    lower_this_thread_priority(kBackgroundNice);
    PreviewThrottle throttle(clock_.now());
    PreviewRepeat repeat;
    // The newest picture the capture handed over, and whether it came
    // since it was last looked at. The capture hands a picture over only
    // when the receiver changed (the subscription asks for no repeats), so
    // the newest one is kept: one held back by the spacing goes out once
    // its time comes, and a viewer that comes while nothing changes gets
    // it too.
    Pixels latest;
    std::uint32_t latest_w = 0, latest_h = 0;
    bool pending = false;
    Pixels last_sent;
    std::uint32_t last_w = 0, last_h = 0;
    // The JPEG of last_sent: a repeat of an unchanged picture sends it again
    // instead of scaling and encoding the same pixels every second.
    std::shared_ptr<const std::vector<std::uint8_t>> last_jpeg;
    PreviewJpegEncoder encoder;
    while (!stop_.stopped()) {
      // Wakes for a picture, for a held-back one's time, or at least every
      // kPreviewRepeat to repeat the last one for the viewers' sockets.
      const auto wait = pending ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                      throttle.wait_left(clock_.now())) +
                                      std::chrono::milliseconds(1)
                                : kPreviewRepeat;
      auto item = sub_.video.recv_for(wait);
      if (item) {
        const CapturedFrame& f = **item;
        if (f.pixels) {
          latest = f.pixels;
          latest_w = f.width;
          latest_h = f.height;
          pending = true;
        }
      } else if (sub_.video.closed()) {
        break;
      }
      if (!latest) continue;
      // Nobody looks (no page holds the preview socket, e.g. the output
      // manager is hidden): nothing is encoded. A viewer that comes gets
      // the newest picture with the next change, or within kPreviewRepeat.
      if (hub_->receiver_count() == 0) {
        repeat = PreviewRepeat{};
        last_sent.reset();
        last_jpeg.reset();
        pending = false;
        continue;
      }
      const auto now = clock_.now();
      if (pending) {
        if (!throttle.admit(now)) continue;
        pending = false;
      }
      const bool same = same_picture(latest, latest_w, latest_h, last_sent, last_w, last_h);
      if (!repeat.admit(same, now)) continue;
      last_sent = latest;
      last_w = latest_w;
      last_h = latest_h;
      if (same && last_jpeg) {
        hub_->send(last_jpeg);
        continue;
      }
      auto jpeg = encoder.encode(latest->data(), latest->size(), latest_w, latest_h);
      if (!jpeg) jpeg = encode_bgra_to_jpeg(latest->data(), latest->size(), latest_w, latest_h);
      last_jpeg.reset();
      if (jpeg) {
        last_jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
        hub_->send(last_jpeg);
      }
    }
    if (!stop_.stopped() && died_) died_();
  }

  // Nobody listens to this audio: it is emptied once a second (about a
  // hundred 10 ms chunks each time, far below the channel's 1024) instead
  // of waking for every chunk.
  void audio_drain() {
    while (!stop_.wait_for(std::chrono::milliseconds(1000))) {
      while (sub_.audio.try_recv()) {
      }
      if (sub_.audio.closed()) break;
    }
  }

  CaptureSubscription sub_;
  HubPtr<JpegFrame> hub_;
  Clock& clock_;
  std::function<void()> died_;
  StopSignal stop_;
  NamedThread encode_;
  NamedThread audio_;
};

bool same_picture(const Pixels& a, std::uint32_t aw, std::uint32_t ah,
                  const Pixels& b, std::uint32_t bw, std::uint32_t bh) {
  if (!a || !b || aw != bw || ah != bh || a->size() != b->size()) return false;
  return a == b || std::memcmp(a->data(), b->data(), a->size()) == 0;
}

namespace master_preview {

namespace {

// Gives back what a running preview holds: its threads, its subscription
// and its share of the background activity. Not under the state's mutex.
void wind_down(App& app, const std::shared_ptr<MasterPreview>& p) {
  p->stop();
  app.state<SharedCaptureState>()->unsubscribe();
  end_background_activity();
}

// The capture under a preview ended: its record goes, unless a stop or a
// newer start has replaced it meanwhile.
void on_died(App& app, std::weak_ptr<MasterPreview> weak) {
  boost::asio::post(app.blocking_pool(), [&app, weak] {
    auto p = weak.lock();
    if (!p) return;
    auto st = app.state<MasterPreviewState>();
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->running != p) return;
      st->running.reset();
    }
    say("capture ended: preview stopped");
    wind_down(app, p);
  });
}

}  // namespace

Expected<void> start(App& app) {
  auto st = app.state<MasterPreviewState>();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->running || st->starting) return {};
    st->starting = true;
    generation = st->stop_generation;
  }
  struct ClearStarting {
    MasterPreviewState& st;
    bool on = true;
    ~ClearStarting() {
      if (!on) return;
      std::lock_guard<std::mutex> lock(st.mu);
      st.starting = false;
    }
  } clear{*st};

  CaptureStage stage;
  if (ReceiverStaging* staging = app.receiver_staging()) {
    StageRequest req;
    req.purpose = StagePurpose::Preview;
    stage = staging->stage_for_capture(req);
  }

  begin_background_activity();
  CaptureRequest req;
  req.sample_rate = 48000;
  req.fps = 30;
  req.use_audio_input = false;
  req.window_title = "Receiver";
  req.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
  // The preview draws a changed receiver only: a still one is not read.
  req.repeats = false;
  req.use_display = stage.display_id != 0;
  req.display_id = stage.display_id;
  if (req.use_display) req.crop = stage.area;
  auto capture = app.state<SharedCaptureState>();
  auto sub = capture->subscribe(req);
  if (!sub) {
    end_background_activity();
    return Unexpected{sub.error()};
  }
  if (sub->mixer) app.state<AudioMixerState>()->set_mixer(sub->mixer);

  auto preview = std::make_shared<MasterPreview>(std::move(*sub), st->frames, app.clock());
  std::weak_ptr<MasterPreview> weak = preview;
  try {
    preview->run([&app, weak] { on_died(app, weak); });
  } catch (const std::system_error& e) {
    preview->stop();
    capture->unsubscribe();
    end_background_activity();
    return Unexpected{std::string(e.what())};
  }

  bool stopped_meanwhile = false;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    clear.on = false;
    st->starting = false;
    stopped_meanwhile = st->stop_generation != generation;
    if (!stopped_meanwhile) st->running = preview;
  }
  // A stop during the start wins: the new preview goes at once.
  if (stopped_meanwhile) wind_down(app, preview);
  return {};
}

void stop(App& app) {
  auto st = app.state<MasterPreviewState>();
  std::shared_ptr<MasterPreview> p;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->stop_generation;
    p = std::move(st->running);
    st->running.reset();
  }
  if (p) wind_down(app, p);
}

bool running(App& app) { return app.state<MasterPreviewState>()->is_running(); }

namespace {

class Control final : public MasterPreviewControl {
 public:
  explicit Control(App& app) : app_(app) {}
  void stop() override { master_preview::stop(app_); }
  void restart() override { start_task(); }
  void autostart() override { start_task(); }

 private:
  // The start blocks on the window system: on the task pool, its result discarded.
  void start_task() {
    boost::asio::post(app_.blocking_pool(), [&app = app_] { (void)master_preview::start(app); });
  }
  App& app_;
};

}  // namespace

void install(App& app) {
  auto st = app.state<MasterPreviewState>();
  std::lock_guard<std::mutex> lock(st->mu);
  st->control = std::make_shared<Control>(app);
}

}  // namespace master_preview

}  // namespace zx

#include "media/overlay_recorder.hpp"

#include "common/channel.hpp"
#include "common/files.hpp"
#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "media/bgra_to_yuva.hpp"
#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace zx {

// A running overlay recording: its stop flag, its thread and whether the
// thread has finished the file.
class OverlayRecorder {
 public:
  std::atomic<bool> stop{false};
  NamedThread thread;

  void mark_done() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait_done(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

namespace overlay_recorder {

namespace {

constexpr std::string_view kPrefix = "[OverlayRec]";
constexpr AVRational kTimeBase{1, 30};

void print(const std::string& text) { std::fprintf(stderr, "%s %s\n", std::string(kPrefix).c_str(), text.c_str()); }

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}
void png_flush_none(png_structp) {}

bool has_png_extension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

}  // namespace

Expected<std::string> encode_png(const AlphaFrame& frame) {
  const std::size_t w = frame.width, h = frame.height;
  if (!frame.pixels || w == 0 || h == 0 || frame.pixels->size() < w * h * 4)
    return Unexpected{"Failed to build the PNG buffer"};
  std::vector<std::uint8_t> rgba(w * h * 4);
  const std::uint8_t* src = frame.pixels->data();
  for (std::size_t i = 0; i < w * h; ++i) {
    rgba[i * 4 + 0] = src[i * 4 + 2];
    rgba[i * 4 + 1] = src[i * 4 + 1];
    rgba[i * 4 + 2] = src[i * 4 + 0];
    rgba[i * 4 + 3] = src[i * 4 + 3];
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Unexpected{"Failed to save PNG: out of memory"};
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_bytep> rows(h);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Unexpected{"Failed to save PNG: encoder error"};
  }
  png_set_write_fn(png, &out, png_append, png_flush_none);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::size_t y = 0; y < h; ++y) rows[y] = rgba.data() + y * w * 4;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Expected<void> save_png(const std::filesystem::path& path, const AlphaFrame& frame) {
  if (!path.has_parent_path() || path.filename().empty())
    return Unexpected{"Save path is invalid: " + path.string()};
  if (!std::filesystem::is_directory(path.parent_path()))
    return Unexpected{"Save directory does not exist: " + path.parent_path().string()};
  if (!has_png_extension(path))
    return Unexpected{"Snapshot path must end in .png (other formats drop the transparency): " + path.string()};
  auto bytes = encode_png(frame);
  if (!bytes) return Unexpected{bytes.error()};
  auto w = write_file_atomic(path, *bytes);
  if (!w.ok()) return Unexpected{"Failed to save PNG: " + w.error()};
  print("PNGスナップショット保存完了: " + path.string());
  return {};
}

Expected<void> capture_png_snapshot(AlphaCaptureInstance& capture, const std::string& path,
                                    std::chrono::milliseconds wait) {
  const std::filesystem::path p(path);
  // Refuse a bad path before the receiver is made transparent for nothing.
  if (!p.has_parent_path() || p.filename().empty()) return Unexpected{"Save path is invalid: " + path};
  if (!std::filesystem::is_directory(p.parent_path()))
    return Unexpected{"Save directory does not exist: " + p.parent_path().string()};
  if (!has_png_extension(p))
    return Unexpected{"Snapshot path must end in .png (other formats drop the transparency): " + path};
  auto sub = alpha_capture::subscribe(capture);
  if (!sub) return Unexpected{sub.error()};
  auto frame = sub->frames->recv_for(wait);
  alpha_capture::unsubscribe(capture, sub->id);
  if (!frame || !*frame) return Unexpected{"No frame arrived from the alpha capture within 5 seconds"};
  return save_png(p, **frame);
}

// ---------------------------------------------------------------------------
// Recording

namespace {

struct Muxer {
  ff::OutputFormatPtr fmt;
  AVStream* stream = nullptr;
  AVRational stream_tb{1, 30};
};

// Writes every index from the first packet on: a gap repeats the previous
// packet, so the movie holds exactly one picture per 1/30 s.
struct GapFiller {
  ff::PacketPtr last;
  std::int64_t next = 0;
  std::int64_t repeated = 0;
};

Expected<void> write_one(Muxer& mux, AVPacket* pkt, std::int64_t index) {
  if (!pkt->data || pkt->size <= 0) return Unexpected{"write_interleaved failed: empty packet"};
  pkt->pts = pkt->dts = index;
  pkt->duration = 1;
  pkt->stream_index = mux.stream->index;
  av_packet_rescale_ts(pkt, kTimeBase, mux.stream_tb);
  int r = av_interleaved_write_frame(mux.fmt.get(), pkt);
  if (r < 0) return Unexpected{"write_interleaved failed: " + ff::error_text(r)};
  return {};
}

Expected<void> write_packets(AVCodecContext* enc, Muxer& mux, GapFiller& gap) {
  for (;;) {
    ff::PacketPtr pkt(av_packet_alloc());
    if (avcodec_receive_packet(enc, pkt.get()) < 0) return {};
    const std::int64_t p = pkt->pts == AV_NOPTS_VALUE ? gap.next : pkt->pts;
    if (gap.last) {
      for (std::int64_t j = gap.next; j < p; ++j) {
        ff::PacketPtr copy(av_packet_clone(gap.last.get()));
        if (!copy) return Unexpected{"write_interleaved failed: out of memory"};
        if (auto w = write_one(mux, copy.get(), j); !w.ok()) return w;
        ++gap.repeated;
      }
    }
    gap.last.reset(av_packet_clone(pkt.get()));
    gap.next = p + 1;
    if (auto w = write_one(mux, pkt.get(), p); !w.ok()) return w;
  }
}

// The pictures handed to the encoder, reused. The frame-threaded encoder
// keeps a reference to each picture until a worker has encoded it, so a
// picture is written again only once it is writable (the encoder let go);
// the pool grows to the encoder's queue depth and then stays. Fresh 16 MB
// buffers per picture cost page faults on every frame.
class FramePool {
 public:
  Expected<AVFrame*> take(const AVCodecContext* enc) {
    for (auto& f : frames_)
      if (av_frame_is_writable(f.get())) return f.get();
    if (auto r = prefill(enc, frames_.size() + 1); !r.ok()) return Unexpected{r.error()};
    return frames_.back().get();
  }
  // Allocates and touches `n` pictures up front, so the first intervals of
  // the timeline do not pay for fresh pages while the encoder warms up.
  Expected<void> prefill(const AVCodecContext* enc, std::size_t n) {
    while (frames_.size() < n) {
      ff::FramePtr f(av_frame_alloc());
      if (!f) return Unexpected{"sws.run failed: out of memory"};
      f->format = enc->pix_fmt;
      f->width = enc->width;
      f->height = enc->height;
      if (int r = av_frame_get_buffer(f.get(), 32); r < 0) return Unexpected{"sws.run failed: " + ff::error_text(r)};
      for (int p = 0; p < 4 && f->buf[p]; ++p) std::memset(f->buf[p]->data, 0, f->buf[p]->size);
      frames_.push_back(std::move(f));
    }
    return {};
  }

 private:
  std::vector<ff::FramePtr> frames_;
};

struct Converter {
  int src_w = 0, src_h = 0;  // the first picture's size; 0 until then
  FramePool pool;
  std::int64_t encoded = 0;
};

// The hand-over to the encoder, on its own thread "overlay-rec-send". The
// frame-threaded encoder makes avcodec_send_frame wait whenever its thread
// count of pictures is in flight, and its first pictures are slow while its
// workers warm up; waiting there would make the timeline loop skip
// intervals. Through this queue the loop waits only when the encoder is
// behind by more than the queue. The sender owns the encoder and the muxer
// until finish() returns.
class EncoderFeed {
 public:
  static constexpr std::size_t kDepth = 4;  // pictures, about 130 ms

  EncoderFeed(AVCodecContext* enc, Muxer& mux, GapFiller& gap) : enc_(enc), mux_(mux), gap_(gap), queue_(kDepth) {
    thread_ = NamedThread("overlay-rec-send", [this] { run(); });
  }
  ~EncoderFeed() { (void)finish(); }

  // Waits for room; an error once the sender has failed.
  Expected<void> push(ff::FramePtr pic) {
    if (queue_.send(std::move(pic))) return {};
    std::lock_guard<std::mutex> lock(mu_);
    return result_.ok() ? Expected<void>(Unexpected{"send_frame failed: the encoder hand-over ended"}) : result_;
  }

  // Hands over what is queued, ends the thread and returns its first error.
  Expected<void> finish() {
    queue_.close();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

 private:
  void run() {
    while (auto pic = queue_.recv()) {
      const int r = avcodec_send_frame(enc_, pic->get());
      pic->reset();  // the encoder holds its own reference
      Expected<void> w = r < 0 ? Expected<void>(Unexpected{"send_frame failed: " + ff::error_text(r)})
                               : write_packets(enc_, mux_, gap_);
      if (!w.ok()) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          result_ = w;
        }
        queue_.close();
        return;
      }
    }
  }

  AVCodecContext* enc_;
  Muxer& mux_;
  GapFiller& gap_;
  BoundedChannel<ff::FramePtr> queue_;
  std::mutex mu_;
  Expected<void> result_;
  NamedThread thread_;
};

// Converts the capture's picture into a free pool picture and queues it as
// frame `index`.
Expected<void> encode_frame(const AlphaFrame& f, std::int64_t index, const AVCodecContext* enc, Converter& conv,
                            EncoderFeed& feed) {
  if (conv.src_w == 0) {
    // The movie's size is the first picture's (the encoder was opened with
    // it); the conversion never scales.
    conv.src_w = enc->width;
    conv.src_h = enc->height;
  }
  if (static_cast<int>(f.width) != conv.src_w || static_cast<int>(f.height) != conv.src_h || !f.pixels ||
      f.pixels->size() < std::size_t(f.width) * f.height * 4)
    return Unexpected{"sws.run failed: the picture size changed during the recording"};
  auto out = conv.pool.take(enc);
  if (!out) return Unexpected{out.error()};
  AVFrame* pic = *out;
  media::Yuva444p10Planes planes{};
  for (int p = 0; p < 4; ++p) {
    planes.data[p] = pic->data[p];
    planes.stride[p] = pic->linesize[p];
  }
  media::bgra_to_yuva444p10(f.pixels->data(), conv.src_w * 4, conv.src_w, 0, conv.src_h, planes);
  pic->pts = index;
  // A second reference for the queue: the pool sees the picture busy until
  // the queue and the encoder have both let it go.
  ff::FramePtr ref(av_frame_clone(pic));
  if (!ref) return Unexpected{"sws.run failed: out of memory"};
  ++conv.encoded;
  return feed.push(std::move(ref));
}

}  // namespace

Expected<void> run_encode(AlphaChannel& frames, const std::atomic<bool>& stop, const EncodeOptions& o) {
  using Clock = std::chrono::steady_clock;
  Muxer mux;
  {
    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, nullptr, o.path.c_str());
    if (r < 0 || !raw) return Unexpected{"format::output failed (path=" + o.path + "): " + ff::error_text(r)};
    mux.fmt.reset(raw);
    if (!(raw->oformat->flags & AVFMT_NOFILE)) {
      r = avio_open(&raw->pb, o.path.c_str(), AVIO_FLAG_WRITE);
      if (r < 0) return Unexpected{"format::output failed (path=" + o.path + "): " + ff::error_text(r)};
    }
  }
  auto first = frames.recv_for(o.first_frame_wait);
  if (!first || !*first) return Unexpected{"No frame arrived from the alpha capture within 5 seconds"};
  AlphaFramePtr current = *first;

  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  if (!codec) return Unexpected{"prores_ks encoder not found"};
  ff::CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return Unexpected{"video codec context failed: out of memory"};
  enc->width = static_cast<int>(current->width);
  enc->height = static_cast<int>(current->height);
  enc->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  enc->time_base = kTimeBase;
  enc->framerate = AVRational{30, 1};
  enc->thread_count = 0;
  enc->thread_type = FF_THREAD_FRAME;
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = o.qscale * FF_QP2LAMBDA;
  if (mux.fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  {
    ff::Dict opts;
    opts.set("profile", "4444");
    int r = media::open_encoder_with_options(enc.get(), codec, opts.get());
    if (r < 0) return Unexpected{"video encoder open failed (prores_ks): " + ff::error_text(r)};
  }
  mux.stream = avformat_new_stream(mux.fmt.get(), nullptr);
  if (!mux.stream) return Unexpected{"add_stream failed: out of memory"};
  avcodec_parameters_from_context(mux.stream->codecpar, enc.get());
  mux.stream->time_base = kTimeBase;
  mux.stream->avg_frame_rate = AVRational{30, 1};
  mux.stream->r_frame_rate = AVRational{30, 1};
  if (int r = avformat_write_header(mux.fmt.get(), nullptr); r < 0)
    return Unexpected{"write_header failed: " + ff::error_text(r)};
  mux.stream_tb = mux.stream->time_base;

  Converter conv;
  // Pictures in flight at most: the one being converted, the queue, and the
  // frame-threaded encoder's thread count plus the one being handed over.
  // All of them are made before the clock starts: a picture made later
  // costs its first-touch page faults (tens of ms for 16 MB) inside an
  // interval. Capped at 8 (130 MB at 1080p) for many-core machines, whose
  // encoder rarely has all its threads busy; beyond that the pool grows.
  const auto in_flight = 1 + EncoderFeed::kDepth + static_cast<std::size_t>(std::max(enc->thread_count, 1)) + 1;
  if (auto r = conv.pool.prefill(enc.get(), std::min<std::size_t>(in_flight, 8)); !r.ok()) return r;
  GapFiller gap;
  std::unique_ptr<EncoderFeed> feed;
  try {
    feed = std::make_unique<EncoderFeed>(enc.get(), mux, gap);
  } catch (const std::system_error& e) {
    return Unexpected{std::string(e.what())};
  }
  Expected<void> result;
  const auto t0 = Clock::now();
  std::int64_t i = 0;
  auto drain_newest = [&] {
    while (auto more = frames.try_recv())
      if (*more) current = *more;
  };
  auto instant = [&](std::int64_t n) { return t0 + std::chrono::microseconds(n * 1000000 / 30); };
  for (;;) {
    // The first picture is always written: a stop right after the start
    // still leaves a playable movie.
    if (i > 0 && stop.load(std::memory_order_acquire)) {
      print("手動停止シグナルを受信");
      break;
    }
    const auto e = Clock::now() - t0;
    if (e >= o.max_duration) {
      print("最大録画時間(" + std::to_string(o.max_duration.count() / 1000) + "s)に到達 — 自動停止");
      if (o.on_max_duration) o.on_max_duration();
      break;
    }
    const std::int64_t k = std::chrono::duration_cast<std::chrono::microseconds>(e).count() * 30 / 1000000;
    if (k > i) {
      drain_newest();
      result = encode_frame(*current, k, enc.get(), conv, *feed);
      if (!result.ok()) break;
      i = k + 1;
      continue;
    }
    const auto due = instant(i);
    if (Clock::now() < due) {
      auto f = frames.recv_for(due - Clock::now());
      if (f) {
        if (*f) current = *f;
        drain_newest();
        continue;
      }
      if (frames.closed()) {
        print("★ 共有アルファキャプチャが終了した(チャンネルclosed) — 録画を終了します");
        break;
      }
      continue;  // the instant passed: back to the checks, then encode
    }
    result = encode_frame(*current, i, enc.get(), conv, *feed);
    if (!result.ok()) break;
    ++i;
  }

  // Everything queued reaches the encoder before the end of stream.
  if (auto f = feed->finish(); !f.ok() && result.ok()) result = f;
  feed.reset();
  if (int r = avcodec_send_frame(enc.get(), nullptr); r < 0) print("★ send_eof failed: " + ff::error_text(r));
  if (auto w = write_packets(enc.get(), mux, gap); !w.ok()) {
    print("★ drain_packets(final) failed: " + w.error());
    if (result.ok()) result = w;
  }
  if (int r = av_write_trailer(mux.fmt.get()); r < 0) {
    print("★ write_trailer failed: " + ff::error_text(r));
    if (result.ok()) result = Unexpected{"write_trailer failed: " + ff::error_text(r)};
  }
  if (o.stats) {
    o.stats->repeated = gap.repeated;
    o.stats->encoded = conv.encoded;
  }
  if (result.ok()) print("ファイル書き出し完了: " + o.path);
  return result;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

void thread_main(App* app, std::shared_ptr<OverlayRecorder> self, AlphaSubscription sub, EncodeOptions o) {
  o.on_max_duration = [app] { app->emit("overlay-recording-status", json{{"state", "max_duration_reached"}}); };
  Expected<void> r;
  try {
    r = run_encode(*sub.frames, self->stop, o);
  } catch (...) {
    print("★ エンコードスレッドがpanicした");
    r = Unexpected{"encoder panicked"};
  }
  if (r.ok()) {
    app->emit("overlay-recording-status", json{{"state", "stopped"}});
  } else {
    if (r.error() != "encoder panicked") print("★ エンコードエラー: " + r.error());
    app->emit("overlay-recording-status", json{{"state", "error"}, {"message", r.error()}});
  }
  alpha_capture::unsubscribe(*app->state<AlphaCaptureState>(), sub.id);
  {
    auto st = app->state<OverlayRecorderState>();
    std::lock_guard<std::mutex> lock(st->mu);
    // Only our own entry: a newer recording may already be there.
    if (st->value == self) st->value.reset();
  }
  print("録画スレッド終了");
  self->mark_done();
}

}  // namespace

Expected<void> start(App& app, const std::string& output_path, double max_duration_secs) {
  auto st = app.state<OverlayRecorderState>();
  // Held from the check to the store: two starts at once give one recording.
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->value) return Unexpected{"Overlay recording is already in progress"};
  const std::filesystem::path p(output_path);
  if (!p.has_parent_path() || p.filename().empty()) return Unexpected{"Save path is invalid: " + output_path};
  if (!std::filesystem::is_directory(p.parent_path()))
    return Unexpected{"Recording directory does not exist: " + p.parent_path().string()};
  auto capture = app.state<AlphaCaptureState>();
  auto sub = alpha_capture::subscribe(*capture);
  if (!sub) return Unexpected{sub.error()};
  const auto secs = static_cast<std::int64_t>(max_duration_secs < 1 ? 1 : max_duration_secs);
  EncodeOptions o;
  o.path = output_path;
  o.max_duration = std::chrono::seconds(secs);
  auto rec = std::make_shared<OverlayRecorder>();
  try {
    rec->thread = NamedThread("overlay-rec-encode", [a = &app, rec, s = *sub, o]() mutable {
      thread_main(a, std::move(rec), std::move(s), std::move(o));
    });
  } catch (const std::system_error& e) {
    alpha_capture::unsubscribe(*capture, sub->id);
    return Unexpected{std::string(e.what())};
  }
  st->value = rec;
  std::fprintf(stderr, "[OverlayRec] 録画開始: %s (最大%lld秒)\n", output_path.c_str(), static_cast<long long>(secs));
  return {};
}

void stop(App& app) {
  auto st = app.state<OverlayRecorderState>();
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->value) st->value->stop.store(true, std::memory_order_release);
}

bool finish(App& app, std::chrono::milliseconds bound) {
  std::shared_ptr<OverlayRecorder> rec;
  {
    auto st = app.state<OverlayRecorderState>();
    std::lock_guard<std::mutex> lock(st->mu);
    rec = st->value;
  }
  if (!rec) return true;
  rec->stop.store(true, std::memory_order_release);
  return rec->wait_done(bound);
}

}  // namespace overlay_recorder
}  // namespace zx

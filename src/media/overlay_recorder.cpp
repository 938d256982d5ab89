#include "media/overlay_recorder.hpp"

#include "common/channel.hpp"
#include "common/files.hpp"
#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"
#include "media/bgra_to_yuva.hpp"
#include "media/capture_output.hpp"
#include "media/encoder.hpp"
#include "media/ffmpeg_util.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace zx {

// A running overlay recording: its stop request, its thread, and how the
// thread ended once it has finished the file.
class OverlayRecorder : public CaptureOutput {
 public:
  overlay_recorder::StopRequest stop;
  std::shared_ptr<overlay_recorder::FirstPicture> first = std::make_shared<overlay_recorder::FirstPicture>();
  NamedThread thread;

  void mark_done(std::optional<std::string> failure) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(failure);
    done_ = true;
  }
  void request_stop() override { stop.request(); }
  bool wait_ended(Clock& clock, Clock::duration bound) override {
    return clock.wait_for([this] { return done(); }, bound);
  }
  std::optional<std::string> failure() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  bool done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<std::string> failure_;
};

namespace overlay_recorder {

namespace {

constexpr std::string_view kPrefix = "[OverlayRec]";
constexpr AVRational kTimeBase{1, 30};
constexpr int kMaxEncoderThreads = 4;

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
  // The wait covers the capture's preparation too: the answer comes within it.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto sub = alpha_capture::subscribe(capture);
  if (!sub) return Unexpected{sub.error()};
  std::optional<AlphaFramePtr> frame;
  if (wait_until_filming(sub->filming, give_up)) {
    frame = sub->frames->recv_for(std::max<std::chrono::steady_clock::duration>(
        give_up - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  }
  alpha_capture::unsubscribe(capture, sub->id);
  if (!frame || !*frame) return Unexpected{"No frame arrived from the alpha capture within 5 seconds"};
  return save_png(p, **frame);
}

// ---------------------------------------------------------------------------
// Recording

namespace {

using Clock = std::chrono::steady_clock;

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

// Copies of the last packet for every index from the next expected one up
// to `end` (excluded).
Expected<void> repeat_last(Muxer& mux, GapFiller& gap, std::int64_t end) {
  if (!gap.last) return {};
  for (; gap.next < end; ++gap.next) {
    ff::PacketPtr copy(av_packet_clone(gap.last.get()));
    if (!copy) return Unexpected{"write_interleaved failed: out of memory"};
    if (auto w = write_one(mux, copy.get(), gap.next); !w.ok()) return w;
  }
  return {};
}

Expected<void> write_packets(AVCodecContext* enc, Muxer& mux, GapFiller& gap) {
  for (;;) {
    ff::PacketPtr pkt(av_packet_alloc());
    if (avcodec_receive_packet(enc, pkt.get()) < 0) return {};
    const std::int64_t p = pkt->pts == AV_NOPTS_VALUE ? gap.next : pkt->pts;
    if (auto w = repeat_last(mux, gap, p); !w.ok()) return w;
    gap.last.reset(av_packet_clone(pkt.get()));
    gap.next = p + 1;
    if (auto w = write_one(mux, pkt.get(), p); !w.ok()) return w;
  }
}

// The pictures handed to the encoder, reused. The frame-threaded encoder
// keeps a reference to each picture until a worker has encoded it, so a
// picture is written again only once it is writable (the encoder let go).
// The pool grows only as deep as the encoder's queue actually gets: fresh
// pages are slow on a busy machine (16 MB each at 1080p), so none are made
// ahead, and none are made again for later pictures.
class FramePool {
 public:
  Expected<AVFrame*> take(const AVCodecContext* enc) {
    for (auto& f : frames_)
      if (av_frame_is_writable(f.get())) return f.get();
    ff::FramePtr f(av_frame_alloc());
    if (!f) return Unexpected{"sws.run failed: out of memory"};
    f->format = enc->pix_fmt;
    f->width = enc->width;
    f->height = enc->height;
    if (int r = av_frame_get_buffer(f.get(), 32); r < 0) return Unexpected{"sws.run failed: " + ff::error_text(r)};
    frames_.push_back(std::move(f));
    return frames_.back().get();
  }

 private:
  std::vector<ff::FramePtr> frames_;
};

bool fits(const AlphaFrame& f, int w, int h) {
  return static_cast<int>(f.width) == w && static_cast<int>(f.height) == h && f.pixels &&
         f.pixels->size() >= std::size_t(f.width) * f.height * 4;
}

// The encoder's side, on its own thread "overlay-rec-send": converts each
// picture handed over into a pool picture, hands it to the frame-threaded
// encoder (which makes avcodec_send_frame wait whenever its thread count of
// pictures is in flight) and writes the packets. The timeline only offers
// pictures: a full queue means the encoder is behind and the index repeats.
// The sender owns the encoder and the muxer until finish() returns.
class EncoderFeed {
 public:
  // Pictures waiting for the encoder at most (about 70 ms), beside the
  // encoder's own thread count plus two. Bounds what is still encoded after
  // the end, and so how long the end takes.
  static constexpr std::size_t kDepth = 2;

  enum class Offer { Taken, Busy, Ended };

  EncoderFeed(AVCodecContext* enc, Muxer& mux, GapFiller& gap) : enc_(enc), mux_(mux), gap_(gap), queue_(kDepth) {}
  ~EncoderFeed() { (void)finish(); }

  Expected<void> start() {
    try {
      thread_ = NamedThread("overlay-rec-send", [this] { run(); });
    } catch (const std::system_error& e) {
      return Unexpected{std::string(e.what())};
    }
    return {};
  }

  // Never waits.
  Offer offer(AlphaFramePtr picture, std::int64_t index) {
    switch (queue_.try_send(Job{std::move(picture), index})) {
      case SendResult::Ok:
        return Offer::Taken;
      case SendResult::Full:
        return Offer::Busy;
      case SendResult::Closed:
        break;
    }
    return Offer::Ended;
  }

  // The sender's failure, once it has ended by one.
  Expected<void> error() {
    std::lock_guard<std::mutex> lock(mu_);
    return result_.ok() ? Expected<void>(Unexpected{"send_frame failed: the encoder hand-over ended"}) : result_;
  }

  // Encodes what is queued, ends the thread and returns its first error.
  Expected<void> finish() {
    queue_.close();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

 private:
  struct Job {
    AlphaFramePtr picture;
    std::int64_t index = 0;
  };

  Expected<void> encode(const Job& job) {
    const AlphaFrame& f = *job.picture;
    if (!fits(f, enc_->width, enc_->height))
      return Unexpected{"sws.run failed: the picture size changed during the recording"};
    auto out = pool_.take(enc_);
    if (!out) return Unexpected{out.error()};
    AVFrame* pic = *out;
    media::Yuva444p10Planes planes{};
    for (int p = 0; p < 4; ++p) {
      planes.data[p] = pic->data[p];
      planes.stride[p] = pic->linesize[p];
    }
    media::bgra_to_yuva444p10(f.pixels->data(), enc_->width * 4, enc_->width, 0, enc_->height, planes);
    pic->pts = job.index;
    const int r = avcodec_send_frame(enc_, pic);
    if (r < 0) return Unexpected{"send_frame failed: " + ff::error_text(r)};
    return write_packets(enc_, mux_, gap_);
  }

  void run() {
    while (auto job = queue_.recv()) {
      auto w = encode(*job);
      if (!w.ok()) {
        fail(w);
        return;
      }
    }
  }

  void fail(const Expected<void>& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      result_ = why;
    }
    queue_.close();
  }

  AVCodecContext* enc_;
  Muxer& mux_;
  GapFiller& gap_;
  FramePool pool_;
  BoundedChannel<Job> queue_;
  std::mutex mu_;
  Expected<void> result_;
  NamedThread thread_;
};

// The timeline: index n belongs to the instant start + n/30 s. Nanoseconds,
// rounded so that index_at(instant(n)) is n.
struct Timeline {
  Clock::time_point t0;
  Clock::time_point instant(std::int64_t n) const {
    return t0 + std::chrono::nanoseconds((n * 1000000000 + 29) / 30);
  }
  // The index whose interval holds `t` (0 before the start).
  std::int64_t index_at(Clock::time_point t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
    return ns <= 0 ? 0 : ns * 30 / 1000000000;
  }
  // How far into an interval lies the instant half an interval away from
  // where `t` lies in its own.
  Clock::duration half_interval_after(Clock::time_point t) const {
    const std::int64_t period = 1000000000 / 30;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
    const std::int64_t phase = ((ns % period) + period) % period;
    return std::chrono::nanoseconds((phase + period / 2) % period);
  }
  // The number of intervals that begin before `end`; at least the first.
  std::int64_t count_before(Clock::time_point end) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - t0).count();
    return ns <= 0 ? 1 : std::max<std::int64_t>(1, (ns * 30 + 999999999) / 1000000000);
  }
};

}  // namespace

Expected<void> run_encode(AlphaChannel& frames, const StopRequest& stop, const EncodeOptions& o) {
  const Timeline tl{o.start.value_or(Clock::now())};
  const auto deadline = tl.t0 + o.max_duration;
  const std::int64_t max_count = tl.count_before(deadline);

  Muxer mux;
  {
    // The container, from the file name; the file itself is created once
    // the first picture is in hand.
    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, nullptr, o.path.c_str());
    if (r < 0 || !raw) return Unexpected{"format::output failed (path=" + o.path + "): " + ff::error_text(r)};
    mux.fmt.reset(raw);
  }
  // The capture's first picture takes a while (window, backdrop, first
  // repaint); the timeline runs from the start meanwhile, and this picture
  // fills every index until the timeline's first decision. The wait counts
  // from the start, the capture's preparation included.
  const auto give_up = tl.t0 + o.first_frame_wait;
  auto given_up = [&o] { return o.first_picture && o.first_picture->given_up(); };
  const bool filming = wait_until_filming(o.filming, give_up, [&] { return stop.requested() || given_up(); });
  // A stop meanwhile ends the wait: the recording ends at once, with nothing
  // in it, unless the first picture is already waiting.
  std::optional<AlphaFramePtr> first;
  while (filming && !first) {
    if (given_up()) break;
    if (stop.requested()) {
      first = frames.try_recv();
      break;
    }
    const auto now = Clock::now();
    if (now >= give_up) break;
    first = frames.recv_for(std::min<Clock::duration>(give_up - now, std::chrono::milliseconds(20)));
    if (!first && frames.closed()) break;
  }
  if (first && *first && o.first_picture && !o.first_picture->take()) first.reset();
  if (!first || !*first) {
    if (given_up() || stop.requested()) return Unexpected{std::string(kStoppedBeforeFirstPicture)};
    return Unexpected{"No frame arrived from the alpha capture within 5 seconds"};
  }
  if (!(mux.fmt->oformat->flags & AVFMT_NOFILE)) {
    int r = avio_open(&mux.fmt->pb, o.path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return Unexpected{"format::output failed (path=" + o.path + "): " + ff::error_text(r)};
  }
  AlphaFramePtr current = *first;
  const auto first_at = Clock::now();

  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  if (!codec) return Unexpected{"prores_ks encoder not found"};
  ff::CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return Unexpected{"video codec context failed: out of memory"};
  enc->width = static_cast<int>(current->width);
  enc->height = static_cast<int>(current->height);
  enc->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
  enc->time_base = kTimeBase;
  enc->framerate = AVRational{30, 1};
  // One frame thread per core, at most four: four keep up with 30 pictures
  // a second with room to spare, and each more holds another 16 MB picture
  // and lengthens the end of a recording whose encoder is behind.
  enc->thread_count = std::min(av_cpu_count(), kMaxEncoderThreads);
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

  const auto ready_at = Clock::now();
  GapFiller gap;
  EncoderFeed feed(enc.get(), mux, gap);
  if (auto r = feed.start(); !r.ok()) return r;

  // This thread only waits and decides, a few microseconds 30 times a
  // second; waking on time is what keeps every interval its own picture on
  // a busy machine. Raised only now: threads take their creator's priority,
  // and the encoder's threads (made above) must not crowd out the rest.
  set_thread_priority_user_interactive();

  EncodeOptions::Stats st;
  Expected<void> result;
  // Index 0 is the first picture, whenever it came: the queue is empty.
  (void)feed.offer(current, 0);
  ++st.encoded;
  AlphaFramePtr sent = current;  // holds its pixels: the same buffer again is the same picture
  std::int64_t i = 1;            // the next index to decide
  bool decided = false;          // the timeline has made a decision after index 0
  bool reached_max = false;
  Clock::duration decide_after{};  // into each interval; see below
  auto drain_newest = [&] {
    while (auto more = frames.try_recv())
      if (*more) current = *more;
  };
  for (;;) {
    const auto stop_at = stop.at();
    const std::int64_t end = stop_at ? std::min(max_count, tl.count_before(*stop_at)) : max_count;
    if (i >= end) {
      if (stop_at && tl.count_before(*stop_at) <= max_count) {
        print("手動停止シグナルを受信");
      } else {
        // The last interval ends at the deadline.
        std::this_thread::sleep_until(deadline);
        reached_max = true;
      }
      break;
    }
    const auto now = Clock::now();
    // An interval is decided half an interval after the capture's pictures
    // usually arrive in it, not at its start: the capture's clock runs at the
    // same rate, so deciding at its arrival phase would let a picture a
    // little late lose its interval to one a little early (one interval
    // repeated, the next picture never shown). Never past the stop or the
    // deadline.
    auto due = std::min(tl.instant(i) + decide_after, deadline);
    if (stop_at) due = std::min(due, std::max(tl.instant(i), *stop_at));
    if (now < due) {
      auto f = frames.recv_for(due - now);
      if (f) {
        if (*f) {
          current = *f;
          decide_after = tl.half_interval_after(Clock::now());
        }
        drain_newest();
        continue;
      }
      if (frames.closed()) {
        print("★ 共有アルファキャプチャが終了した(チャンネルclosed) — 録画を終了します");
        break;
      }
      continue;  // the instant came: back to the checks, then decide
    }
    // The interval the clock is in; those passed since the last decision
    // repeat the previous picture.
    const std::int64_t k = std::min(tl.index_at(now), end - 1);
    (decided ? st.timeline_late : st.before_first) += k - i;
    decided = true;
    drain_newest();
    if (current->pixels == sent->pixels) {
      ++st.unchanged;
    } else if (!fits(*current, enc->width, enc->height)) {
      result = Unexpected{"sws.run failed: the picture size changed during the recording"};
      i = k + 1;
      break;
    } else {
      const auto offer = feed.offer(current, k);
      if (offer == EncoderFeed::Offer::Ended) {
        result = feed.error();
        i = k + 1;
        break;
      }
      if (offer == EncoderFeed::Offer::Taken) {
        sent = current;
        ++st.encoded;
      } else {
        ++st.encoder_busy;
      }
    }
    i = k + 1;
  }
  const std::int64_t count = i;  // the movie's pictures: indices 0 .. count - 1
  const auto ended_at = Clock::now();
  if (reached_max) {
    print("最大録画時間(" + std::to_string(o.max_duration.count() / 1000) + "s)に到達 — 自動停止");
    if (o.on_max_duration) o.on_max_duration();
  }

  // Everything queued reaches the encoder before the end of stream.
  if (auto f = feed.finish(); !f.ok() && result.ok()) result = f;
  if (int r = avcodec_send_frame(enc.get(), nullptr); r < 0) print("★ send_eof failed: " + ff::error_text(r));
  auto w = write_packets(enc.get(), mux, gap);
  if (w.ok()) w = repeat_last(mux, gap, count);  // the indices after the last new picture
  if (!w.ok()) {
    print("★ drain_packets(final) failed: " + w.error());
    if (result.ok()) result = w;
  }
  if (int r = av_write_trailer(mux.fmt.get()); r < 0) {
    print("★ write_trailer failed: " + ff::error_text(r));
    if (result.ok()) result = Unexpected{"write_trailer failed: " + ff::error_text(r)};
  }
  st.written = gap.next;
  if (o.stats) *o.stats = st;
  auto ms = [](Clock::duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  print(std::to_string(st.written) + " pictures: " + std::to_string(st.encoded) + " encoded, repeated " +
        std::to_string(st.before_first) + " before the first picture (after " + ms(first_at - tl.t0) +
        " ms, encoder ready " + ms(ready_at - first_at) + " ms later), " +
        std::to_string(st.unchanged) + " unchanged, " + std::to_string(st.encoder_busy) + " with the encoder busy, " +
        std::to_string(st.timeline_late) + " with the timeline late; the file was finished " +
        ms(Clock::now() - ended_at) + " ms after the end");
  if (result.ok()) print("ファイル書き出し完了: " + o.path);
  return result;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

void thread_main(App* app, std::shared_ptr<OverlayRecorder> self, AlphaLease lease,
                 std::shared_ptr<std::atomic<bool>> ended, EncodeOptions o) {
  o.on_max_duration = [app] { app->emit("overlay-recording-status", json{{"state", "max_duration_reached"}}); };
  Expected<void> r;
  try {
    o.filming = lease.feed.filming;
    r = run_encode(*lease.feed.frames, self->stop, o);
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
  lease.release();
  std::function<void()> give_back;
  {
    auto st = app->state<OverlayRecorderState>();
    std::lock_guard<std::mutex> lock(st->mu);
    // Ended: a start still storing it finds it so, and the next start clears it.
    ended->store(true);
    // Only our own entry: a stop has taken it already, or a newer recording
    // may be there.
    if (st->value == self) {
      st->value.reset();
      st->ended.reset();
      give_back = std::exchange(st->give_back, nullptr);
    }
  }
  if (give_back) give_back();
  print("録画スレッド終了");
  // Last: a stop waiting for this recording answers how it ended.
  self->mark_done(r.ok() ? std::nullopt : std::optional<std::string>(r.error()));
}

}  // namespace

namespace {
// The shortest and longest recording a start may ask for, in seconds.
constexpr double kMinMaxDurationSecs = 1;
constexpr double kMaxMaxDurationSecs = 24 * 60 * 60;

// "Maximum duration 0 is out of range (1 to 86400 s)".
std::string max_duration_out_of_range(double secs) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Maximum duration %.15g is out of range (%.15g to %.15g s)", secs,
                kMinMaxDurationSecs, kMaxMaxDurationSecs);
  return buf;
}
}  // namespace

Expected<void> start(App& app, const std::string& output_path, double max_duration_secs) {
  // The recording's timeline counts from here, not from the capture's
  // first picture.
  const auto started = std::chrono::steady_clock::now();
  // Checked before any conversion to whole seconds (1e308 fits no integer).
  if (!(max_duration_secs >= kMinMaxDurationSecs && max_duration_secs <= kMaxMaxDurationSecs))
    return Unexpected{max_duration_out_of_range(max_duration_secs)};
  const auto secs = static_cast<std::int64_t>(max_duration_secs);
  CaptureOutputStart<OverlayRecorder> start;
  // The slot is held from the check to the store: two starts at once give one recording.
  start.while_running = WhileRunning::Claim;
  start.keeps_display_awake = false;
  start.running_text = "Overlay recording is already in progress";
  // A recording that ended by itself has left the slot already, or is
  // about to: nothing more to stop.
  start.clear_ended = [&app] { (void)stop_capture_output(app, *app.state<OverlayRecorderState>(), StopWhat::Ended); };
  start.prepare = [&]() -> Expected<LeaseRequest> {
    const std::filesystem::path p(output_path);
    if (!p.has_parent_path() || p.filename().empty()) return Unexpected{"Save path is invalid: " + output_path};
    if (!std::filesystem::is_directory(p.parent_path()))
      return Unexpected{"Recording directory does not exist: " + p.parent_path().string()};
    LeaseRequest request;
    request.receiver = 1;
    return request;
  };
  start.launch = [&](const CaptureOutputLaunch& launch) -> Expected<std::shared_ptr<OverlayRecorder>> {
    EncodeOptions o;
    o.path = output_path;
    o.max_duration = std::chrono::seconds(secs);
    o.start = started;
    auto rec = std::make_shared<OverlayRecorder>();
    o.first_picture = rec->first;
    try {
      rec->thread = NamedThread("overlay-rec-encode", [a = &app, rec, lease = launch.alpha, ended = launch.ended,
                                                       o]() mutable {
        thread_main(a, std::move(rec), std::move(lease), std::move(ended), std::move(o));
      });
    } catch (const std::system_error& e) {
      return Unexpected{std::string(e.what())};
    }
    return rec;
  };
  start.started = [&](const std::shared_ptr<OverlayRecorder>&) {
    std::fprintf(stderr, "[OverlayRec] 録画開始: %s (最大%lld秒)\n", output_path.c_str(), static_cast<long long>(secs));
  };
  const CommandResult r = start_output<OverlayRecorder>(app, *app.state<OverlayRecorderState>(), start);
  if (!r.ok) return Unexpected{r.error};
  return {};
}

CommandResult stop(App& app) {
  const CaptureOutputStop s = stop_capture_output(app, *app.state<OverlayRecorderState>());
  if (!s.ended) {
    print("the stop waited 10 s; the movie is still being finished");
    return CommandResult::Err(kOverlayStillFinishing);
  }
  if (s.failure) return CommandResult::Err(kOverlayFailedPrefix + *s.failure);
  return CommandResult::Ok();
}

LiveOutput live_output(App& app) {
  App* a = &app;  // the application outlives its outputs list
  auto slot = app.state<OverlayRecorderState>();
  LiveOutput out = capture_live_output(app, "Overlay Recording", slot, [a] {
    if (const CommandResult r = stop(*a); !r.ok) print("at quit: " + r.error);
  }, Clock::duration::zero());
  out.give_up_unwritten = [slot] {
    std::shared_ptr<OverlayRecorder> rec;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      rec = slot->value;
    }
    return rec && rec->first->give_up();
  };
  return out;
}

}  // namespace overlay_recorder
}  // namespace zx

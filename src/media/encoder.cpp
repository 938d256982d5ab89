#include "media/encoder.hpp"

#include "common/text.hpp"
#include "media/bgra_to_yuv420.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zx::media {

namespace {

// The RTMP ingest host of a large streaming service and its RTMPS
// counterpart, tried when a plain RTMP connection cannot be made.
constexpr const char* kRetryRtmpHost = "live-api.facebook.com";
constexpr const char* kRetryRtmpsHost = "live-api-s.facebook.com";

// The processors this process may run on (a process held to two cores by
// its affinity gets two), 4 when they cannot be read.
unsigned hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}


Unexpected encoder_error(const std::string& msg) {
  log_line("[Encoder]", "★ " + msg);
  return Unexpected{msg};
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

// Network options shared by every stream open: time-outs, and only the
// protocols a stream needs.
void set_stream_options(ff::Dict& d, bool tls) {
  d.set("rw_timeout", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kNetworkTimeout).count()));
  if (tls) {
    d.set("protocol_whitelist", "rtmps,tls,tcp");
    d.set("tls_verify", "1");
    if (const char* ca = std::getenv(kRtmpsCaFileEnv); ca && *ca) d.set("ca_file", ca);
  } else {
    d.set("protocol_whitelist", "rtmp,tcp");
  }
}

}  // namespace

unsigned file_encoder_threads() {
  const unsigned n = hardware_threads();
  const unsigned t = n > 2 ? n - 2 : 0;
  return std::clamp(t, 4u, 8u);
}

std::uint64_t encoder_memory_estimate(std::uint32_t width, std::uint32_t height, unsigned threads) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return (std::uint64_t{100} << 20) + pixels * (42 + 8 * std::uint64_t{threads});
}

bool is_stream_output(const std::string& url) { return url.size() >= 4 && url.compare(0, 4, "rtmp") == 0; }

std::variant<ff::SwsPtr, int> create_sws_context(int src_w, int src_h, int dst_w, int dst_h, AVPixelFormat dst_fmt) {
  ff::SwsPtr ctx(sws_alloc_context());
  if (!ctx) return AVERROR(ENOMEM);
  const unsigned threads = std::min(hardware_threads(), 4u);
  int r = 0;
  if ((r = av_opt_set_int(ctx.get(), "srcw", src_w, 0)) < 0 || (r = av_opt_set_int(ctx.get(), "srch", src_h, 0)) < 0 ||
      (r = av_opt_set_int(ctx.get(), "dstw", dst_w, 0)) < 0 || (r = av_opt_set_int(ctx.get(), "dsth", dst_h, 0)) < 0 ||
      (r = av_opt_set_int(ctx.get(), "src_format", AV_PIX_FMT_BGRA, 0)) < 0 ||
      (r = av_opt_set_int(ctx.get(), "dst_format", dst_fmt, 0)) < 0 ||
      (r = av_opt_set_int(ctx.get(), "sws_flags", SWS_BILINEAR, 0)) < 0 ||
      (r = av_opt_set_int(ctx.get(), "threads", threads, 0)) < 0) {
    return r;
  }
  if ((r = sws_init_context(ctx.get(), nullptr, nullptr)) < 0) return r;
  return ctx;
}

int open_encoder_with_options(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  if (!codec || !av_codec_is_encoder(codec)) return AVERROR_ENCODER_NOT_FOUND;
  return avcodec_open2(ctx, codec, options);
}

namespace {

// What is wrong with an encoder's settings; nullopt when they can be encoded.
std::optional<std::string> config_problem(const EncoderConfig& c) {
  if (c.fps == 0) return "Frame rate must be at least 1";
  if (c.width == 0 || c.height == 0) return "Picture size must not be zero";
  if (c.channels != 2) return "Audio must have 2 channels";
  if (c.sample_rate == 0) return "Sample rate must not be zero";
  return std::nullopt;
}

// The FLV muxer of a stream; its blocking calls are bounded by `guard`.
Expected<ff::OutputFormatPtr> open_stream_muxer(const std::string& url, NetworkGuard& guard) {
  if (url.find('\0') != std::string::npos) return Unexpected{"RTMP URL contains null byte"};
  AVFormatContext* raw = nullptr;
  const int r = avformat_alloc_output_context2(&raw, nullptr, "flv", url.c_str());
  if (r < 0 || !raw) {
    return Unexpected{"avformat_alloc_output_context2 failed: " + ff::error_text(r < 0 ? r : AVERROR_UNKNOWN)};
  }
  ff::OutputFormatPtr muxer(raw);
  muxer->interrupt_callback = guard.callback();
  return muxer;
}

// The muxer of a file (its format by the path's ending), with the file
// created and watched through `watched`.
Expected<ff::OutputFormatPtr> open_file_muxer(const std::string& url, WatchedFile& watched) {
  const std::string log_path = mask_stream_key(url);
  const auto failed = [&log_path](const std::string& why) {
    return encoder_error("format::output failed (path=" + log_path + "): " + why);
  };
  if (url.empty() || url.find('\0') != std::string::npos) return failed(ff::error_text(AVERROR(EINVAL)));
  AVFormatContext* raw = nullptr;
  int r = avformat_alloc_output_context2(&raw, nullptr, nullptr, url.c_str());
  if (r < 0 || !raw) return failed(ff::error_text(r < 0 ? r : AVERROR_UNKNOWN));
  ff::OutputFormatPtr muxer(raw);
  if (muxer->oformat->flags & AVFMT_NOFILE) return muxer;
  // The file is created here without following a symbolic link (a link at
  // the path must not redirect the recording onto another file); FFmpeg
  // then opens this very file through its descriptor.
  const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    return failed(e == ELOOP ? std::string("the path is a symbolic link") : ff::error_text(AVERROR(e)));
  }
  // Only the file protocol: a path never reaches the network.
  ff::Dict opts;
  opts.set("protocol_whitelist", "file");
  const std::string target = "file:/proc/self/fd/" + std::to_string(fd);
  // The descriptor stays with the output, which watches through it that
  // the path still names this file.
  watched = WatchedFile(fd, url);
  r = avio_open2(&muxer->pb, target.c_str(), AVIO_FLAG_WRITE, nullptr, opts.get());
  if (r < 0) return failed(ff::error_text(r));
  return muxer;
}

// The video encoder: libx265 for HEVC files, else the registered H.264 encoder.
const AVCodec* choose_video_codec(const EncoderConfig& c, bool stream, bool& hevc) {
  const AVCodec* codec = nullptr;
  hevc = false;
  if (!stream && c.use_hevc) {
    codec = avcodec_find_encoder_by_name("libx265");
    hevc = codec != nullptr;
  }
  return codec ? codec : avcodec_find_encoder(AV_CODEC_ID_H264);
}

// The video encoder's private options.
void set_video_encoder_options(ff::Dict& o, const EncoderConfig& c, bool stream, bool hevc) {
  if (hevc) {
    // HEVC: bit rate, GOP of two seconds, no B-frames, profile main; the
    // fastest preset keeps 1080p30 in real time, and the thread pools are
    // capped to this machine's cores.
    o.set("preset", "ultrafast");
    o.set("profile", "main");
    o.set("g", std::to_string(2 * c.fps));
    o.set("forced-idr", "1");
    o.set("x265-params", "bframes=0:pools=" + std::to_string(hardware_threads()) + ":log-level=error");
    return;
  }
  o.set("preset", "veryfast");
  o.set("threads", stream ? std::string("3") : std::to_string(file_encoder_threads()));
  o.set("profile", "high");
  if (stream) {
    o.set("maxrate", std::to_string(c.video_bitrate));
    o.set("bufsize", std::to_string(2 * c.video_bitrate));
    o.set("g", std::to_string(2 * c.fps));
    o.set("sc_threshold", "0");
    o.set("x264-params", "nal-hrd=cbr:force-cfr=1:bframes=0:rc-lookahead=20:mbtree=0:vbv-maxrate=" +
                             std::to_string(c.video_bitrate / 1000) +
                             ":vbv-bufsize=" + std::to_string(c.video_bitrate / 500));
    o.set("forced-idr", "1");
  } else {
    // No B-frames: the file is written in fragments as it goes, and a
    // fragmented file cannot carry the edit that hides the reordering
    // delay, so its pictures would start late against the sound.
    o.set("bf", "0");
    // A keyframe the schedule asks for starts a new GOP (IDR).
    o.set("forced-idr", "1");
  }
}

// One encoder and the muxer stream it feeds.
struct EncoderStream {
  ff::CodecContextPtr context;
  int index = 0;
  std::string codec_name;
};

Expected<EncoderStream> add_video_stream(AVFormatContext* fmt, const EncoderConfig& c, bool stream) {
  bool hevc = false;
  const AVCodec* codec = choose_video_codec(c, stream, hevc);
  if (!codec) return Unexpected{"No H264 video encoder found"};
  EncoderStream out;
  out.codec_name = codec->name;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  if (!st) return Unexpected{"add_stream(video) failed: " + ff::error_text(AVERROR(ENOMEM))};
  out.index = st->index;
  out.context.reset(avcodec_alloc_context3(codec));
  if (!out.context) return Unexpected{"video codec context failed: " + ff::error_text(AVERROR(ENOMEM))};
  AVCodecContext* v = out.context.get();
  v->width = static_cast<int>(c.width);
  v->height = static_cast<int>(c.height);
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = AVRational{1, 90000};
  v->framerate = AVRational{static_cast<int>(c.fps), 1};
  // Every output follows the chosen bit rate: a file as the hardware encoders
  // write it (an average rate), a stream held to it by the rate buffer below.
  v->bit_rate = static_cast<std::int64_t>(c.video_bitrate);
  v->color_primaries = AVCOL_PRI_BT709;
  v->color_trc = AVCOL_TRC_BT709;
  v->colorspace = AVCOL_SPC_BT709;
  v->color_range = AVCOL_RANGE_MPEG;
  v->gop_size = static_cast<int>(2 * c.fps);
  if (stream && !hevc) {
    v->rc_max_rate = static_cast<std::int64_t>(c.video_bitrate);
    v->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(2 * c.video_bitrate, INT32_MAX));
  }
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ff::Dict options;
  set_video_encoder_options(options, c, stream, hevc);
  if (int r = open_encoder_with_options(v, codec, options.get()); r < 0) {
    return encoder_error("video encoder open failed (codec=" + out.codec_name + "): " + ff::error_text(r));
  }
  if (int r = avcodec_parameters_from_context(st->codecpar, v); r < 0) {
    return Unexpected{"add_stream(video) failed: " + ff::error_text(r)};
  }
  st->time_base = v->time_base;
  return out;
}

// The audio encoder: libfdk_aac when there is one, else the registered AAC encoder.
Expected<EncoderStream> add_audio_stream(AVFormatContext* fmt, const EncoderConfig& c) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libfdk_aac");
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return Unexpected{"No AAC audio encoder found"};
  EncoderStream out;
  out.codec_name = std::strcmp(codec->name, "libfdk_aac") == 0 ? "libfdk_aac" : "aac";
  AVStream* st = avformat_new_stream(fmt, nullptr);
  if (!st) return Unexpected{"add_stream(audio) failed: " + ff::error_text(AVERROR(ENOMEM))};
  out.index = st->index;
  out.context.reset(avcodec_alloc_context3(codec));
  if (!out.context) return Unexpected{"audio codec context failed: " + ff::error_text(AVERROR(ENOMEM))};
  AVCodecContext* a = out.context.get();
  a->sample_rate = static_cast<int>(c.sample_rate);
  av_channel_layout_uninit(&a->ch_layout);
  av_channel_layout_default(&a->ch_layout, 2);
  a->sample_fmt = AV_SAMPLE_FMT_FLTP;
  a->time_base = AVRational{1, static_cast<int>(c.sample_rate)};
  a->bit_rate = static_cast<std::int64_t>(c.audio_bitrate);
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = open_encoder_with_options(a, codec, nullptr); r < 0) {
    return encoder_error("audio encoder open failed (codec=" + out.codec_name + "): " + ff::error_text(r));
  }
  if (int r = avcodec_parameters_from_context(st->codecpar, a); r < 0) {
    return Unexpected{"add_stream(audio) failed: " + ff::error_text(r)};
  }
  st->time_base = a->time_base;
  a->bit_rate = static_cast<std::int64_t>(c.audio_bitrate);
  st->codecpar->bit_rate = static_cast<std::int64_t>(c.audio_bitrate);
  return out;
}

// A file is written in fragments as it goes, so that a file cut off by a
// crash, a kill or a full disk plays up to its last fragment; a clean finish
// rewrites it as a normal MP4 with the index in front (finish_file_as_mp4).
// True for a fragmented MP4.
bool write_file_in_fragments(AVFormatContext* fmt) {
  if (!fmt->oformat->priv_class) return false;
  const bool mp4 = std::strcmp(fmt->oformat->name, "mp4") == 0 || std::strcmp(fmt->oformat->name, "mov") == 0;
  av_opt_set(fmt->priv_data, "movflags", mp4 ? "frag_keyframe+empty_moov+default_base_moof" : "faststart", 0);
  // Each fragment reaches the file when it is complete, not when the output
  // buffer happens to fill: a still picture makes small fragments, and a
  // kill must not take the last seconds with it.
  if (mp4) fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  return mp4;
}

// Opens the connection of a stream. A plain RTMP address that cannot be
// reached from here is tried once more over RTMPS at the retry host.
Expected<void> connect_stream(AVFormatContext* fmt, const std::string& url, NetworkGuard& guard) {
  const bool tls = url.rfind("rtmps", 0) == 0;
  std::string effective = url;
  ff::Dict opts;
  if (!tls) {
    if (auto resolved = resolve_rtmp_ipv4_url(url)) effective = *resolved;
    if (effective.find('\0') != std::string::npos) return Unexpected{"RTMP effective_url contains null byte"};
    opts.set("tcp_nodelay", "1");
    opts.set("send_buffer_size", "2097152");
  }
  set_stream_options(opts, tls);
  guard.begin();
  int r = avio_open2(&fmt->pb, effective.c_str(), AVIO_FLAG_WRITE, &fmt->interrupt_callback, opts.get());
  guard.end();
  if (!tls && r == AVERROR(EADDRNOTAVAIL)) {
    std::string retry = url;
    retry.replace(0, 7, "rtmps://");
    replace_all(retry, kRetryRtmpHost, kRetryRtmpsHost);
    ff::Dict ropts;
    set_stream_options(ropts, true);
    guard.begin();
    r = avio_open2(&fmt->pb, retry.c_str(), AVIO_FLAG_WRITE, &fmt->interrupt_callback, ropts.get());
    guard.end();
  }
  if (r < 0) return Unexpected{"avio_open2 failed: code=" + std::to_string(r) + " (" + ff::error_text(r) + ")"};
  return {};
}

Expected<void> write_header(AVFormatContext* fmt, NetworkGuard* guard, const std::string& url) {
  if (guard) guard->begin();
  const int r = avformat_write_header(fmt, nullptr);
  if (guard) guard->end();
  if (r < 0) return encoder_error("write_header failed (url=" + mask_stream_key(url) + "): " + ff::error_text(r));
  return {};
}

}  // namespace

Expected<std::unique_ptr<MediaEncoder>> MediaEncoder::create(EncoderConfig config) {
  static std::once_flag net_once;
  std::call_once(net_once, [] { avformat_network_init(); });
  if (auto problem = config_problem(config)) return encoder_error(*problem);
  const std::string& url = config.output_url;
  const bool stream = is_stream_output(url);
  if (stream && !is_stream_url(url)) return encoder_error("Only rtmp:// and rtmps:// stream URLs are accepted");

  std::unique_ptr<MediaEncoder> enc(new MediaEncoder());
  enc->config_ = std::move(config);
  const EncoderConfig& c = enc->config_;
  // The guard outlives the muxer: it is declared first.
  std::shared_ptr<NetworkGuard> guard = stream ? std::make_shared<NetworkGuard>(kNetworkTimeout) : nullptr;
  WatchedFile watched;
  Expected<ff::OutputFormatPtr> muxer =
      stream ? open_stream_muxer(c.output_url, *guard) : open_file_muxer(c.output_url, watched);
  if (!muxer) return Unexpected{muxer.error()};
  AVFormatContext* fmt = muxer->get();

  auto video = add_video_stream(fmt, c, stream);
  if (!video) return Unexpected{video.error()};
  enc->video_codec_name_ = video->codec_name;
  enc->video_index_ = video->index;
  enc->video_ = std::move(video->context);
  auto audio = add_audio_stream(fmt, c);
  if (!audio) return Unexpected{audio.error()};
  enc->audio_index_ = audio->index;
  enc->audio_ = std::move(audio->context);
  enc->audio_frame_size_ = enc->audio_->frame_size > 0 ? enc->audio_->frame_size : 1024;

  if (stream) {
    auto connected = connect_stream(fmt, c.output_url, *guard);
    if (!connected.ok()) return Unexpected{connected.error()};
  } else {
    enc->fragmented_ = write_file_in_fragments(fmt);
  }
  auto header = write_header(fmt, guard.get(), c.output_url);
  if (!header.ok()) return Unexpected{header.error()};

  if (!enc->config_.written) enc->config_.written = std::make_shared<std::atomic<std::uint64_t>>(0);
  enc->output_ = std::make_unique<EncoderOutput>(std::move(*muxer), guard, stream, std::move(watched), c.written);
  enc->audio_buffer_.reserve(static_cast<std::size_t>(c.channels) * enc->audio_frame_size_);
  enc->cbr_ = stream ? CbrFillerState::enabled(c.video_bitrate) : CbrFillerState::disabled();
  enc->keys_ = KeyframeSchedule(c.fps);
  return enc;
}

namespace {

// Pictures converted to YUV, kept while their captured picture lives: a
// recording and a stream of the same capture at the same size, and the
// repeats of one picture, convert it once. Keyed by the picture's shared
// pixels (a weak reference: a freed picture's address can never match).
// The outputs' workers meet the same picture at nearly the same time: the
// first to ask converts it, and another asking meanwhile waits for that
// conversion instead of making its own. An encoder that finishes takes its
// conversions out (they hold its pictures' memory), so nothing of a stopped
// output stays here until the next output's first picture.
class ConversionCache {
 public:
  // The conversion of `src`, or null: the caller then converts it and hands
  // the result to put() (or a failure to abandon()), which others may be
  // waiting for.
  ff::FramePtr find_or_claim(const Pixels& src, int w, int h, const void* owner) {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      Entry* e = lookup(src, w, h);
      if (!e) {
        evict();
        entries_.push_back(Entry{src, w, h, owner, nullptr});
        return nullptr;
      }
      if (e->frame) {
        ++counts_.reused;
        return ff::FramePtr(av_frame_clone(e->frame.get()));
      }
      ready_.wait(lock);
    }
  }
  void put(const Pixels& src, int w, int h, const AVFrame* frame) {
    ff::FramePtr ref(av_frame_clone(frame));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_.made;
      Entry* e = lookup(src, w, h);
      if (ref && e) {
        e->frame = std::move(ref);
      } else {
        remove(src, w, h);
      }
    }
    ready_.notify_all();
  }
  void abandon(const Pixels& src, int w, int h) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      remove(src, w, h);
    }
    ready_.notify_all();
  }
  // Drops the conversions `owner` made, and those whose picture is gone.
  void forget(const void* owner) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [owner](const Entry& e) { return e.frame && (e.owner == owner || e.src.expired()); });
  }
  ConversionCounts counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }

 private:
  struct Entry {
    std::weak_ptr<const PixelBuffer> src;
    int w, h;
    const void* owner;  // the encoder that converted it
    ff::FramePtr frame;  // null while its conversion is being made
  };
  static bool same(const Entry& e, const Pixels& src, int w, int h) {
    return e.w == w && e.h == h && !e.src.expired() && !e.src.owner_before(src) && !src.owner_before(e.src);
  }
  Entry* lookup(const Pixels& src, int w, int h) {
    for (auto& e : entries_) {
      if (same(e, src, w, h)) return &e;
    }
    return nullptr;
  }
  void remove(const Pixels& src, int w, int h) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (same(*it, src, w, h)) {
        entries_.erase(it);
        return;
      }
    }
  }
  // Room for a new entry: a handful of pictures are kept (the outputs of one
  // capture are at most a picture or two apart); a conversion still being
  // made is never dropped.
  void evict() {
    auto it = entries_.begin();
    while (entries_.size() >= 4 && it != entries_.end()) {
      if (it->frame || it->src.expired()) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Entry> entries_;
  ConversionCounts counts_;
};

ConversionCache& conversion_cache() {
  static ConversionCache* c = new ConversionCache();
  return *c;
}

}  // namespace

ConversionCounts conversion_counts() { return conversion_cache().counts(); }

MediaEncoder::~MediaEncoder() {
  // Unfinished: finish the output without flushing the codecs.
  if (!finalized_ && output_) output_->finish_and_join();
  conversion_cache().forget(this);
}

int MediaEncoder::push_picture(std::int64_t ts_us, const Pixels& pixels,
                               std::uint32_t width, std::uint32_t height) {
  if (!pixels) return AVERROR_INVALIDDATA;
  const int w = static_cast<int>(config_.width), h = static_cast<int>(config_.height);
  ff::FramePtr yuv = conversion_cache().find_or_claim(pixels, w, h, this);
  if (!yuv) {
    if (int r = convert(pixels->data(), pixels->size(), width, height, yuv); r < 0) {
      conversion_cache().abandon(pixels, w, h);
      return r;
    }
    conversion_cache().put(pixels, w, h, yuv.get());
  }
  return encode_converted(ts_us, yuv.get());
}

int MediaEncoder::push_video_frame(std::int64_t ts_us, const std::uint8_t* data, std::size_t len,
                                   std::uint32_t width, std::uint32_t height) {
  ff::FramePtr frame;
  if (int r = convert(data, len, width, height, frame); r < 0) return r;
  return encode_converted(ts_us, frame.get());
}

int MediaEncoder::convert(const std::uint8_t* data, std::size_t len, std::uint32_t width, std::uint32_t height,
                          ff::FramePtr& out) {
  // A picture at the encoder's size only changes its colours: the direct
  // conversion does that; the scaler is built for other sizes only.
  const bool direct = width == config_.width && height == config_.height && width % 2 == 0 && height % 2 == 0;
  if (sws_builds_ == 0 || width != sws_w_ || height != sws_h_) {
    if (direct) {
      sws_.reset();
    } else {
      auto made = create_sws_context(static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(config_.width), static_cast<int>(config_.height),
                                     AV_PIX_FMT_YUV420P);
      if (auto* err = std::get_if<int>(&made)) return *err;
      sws_ = std::move(std::get<ff::SwsPtr>(made));
    }
    sws_w_ = width;
    sws_h_ = height;
    ++sws_builds_;
  }
  ff::FramePtr frame;
  if (int r = new_picture(frame); r < 0) return r;
  if (len < static_cast<std::size_t>(width) * height * 4) return AVERROR_INVALIDDATA;
  if (direct) {
    bgra_to_yuv420(data, static_cast<int>(width * 4), static_cast<int>(width), static_cast<int>(height),
                   Yuv420Planes{{frame->data[0], frame->data[1], frame->data[2]},
                                {frame->linesize[0], frame->linesize[1], frame->linesize[2]}});
    out = std::move(frame);
    return 0;
  }
  const std::uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(width * 4), 0, 0, 0};
  if (int r = sws_scale(sws_.get(), src, stride, 0, static_cast<int>(height), frame->data, frame->linesize); r < 0) {
    return r;
  }
  out = std::move(frame);
  return 0;
}

int MediaEncoder::new_picture(ff::FramePtr& out) {
  const int w = static_cast<int>(config_.width), h = static_cast<int>(config_.height);
  const int ch = (h + 1) / 2;
  if (!picture_pool_) {
    // Rows aligned to 32 bytes, and spare bytes past the end for the vector
    // code that reads a little beyond a row.
    picture_linesize_[0] = FFALIGN(w, 32);
    picture_linesize_[1] = FFALIGN((w + 1) / 2, 32);
    const std::size_t size = static_cast<std::size_t>(picture_linesize_[0]) * h +
                             2 * static_cast<std::size_t>(picture_linesize_[1]) * ch + 64;
    AVBufferPool* pool = av_buffer_pool_init(size, nullptr);
    if (!pool) return AVERROR(ENOMEM);
    // Pictures still held elsewhere (the conversion cache) keep the pool's
    // memory until they are let go.
    picture_pool_.reset(pool, [](AVBufferPool* p) { av_buffer_pool_uninit(&p); });
  }
  ff::FramePtr frame(av_frame_alloc());
  if (!frame) return AVERROR(ENOMEM);
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = w;
  frame->height = h;
  frame->buf[0] = av_buffer_pool_get(picture_pool_.get());
  if (!frame->buf[0]) return AVERROR(ENOMEM);
  std::uint8_t* base = frame->buf[0]->data;
  frame->data[0] = base;
  frame->data[1] = base + static_cast<std::size_t>(picture_linesize_[0]) * h;
  frame->data[2] = frame->data[1] + static_cast<std::size_t>(picture_linesize_[1]) * ch;
  frame->linesize[0] = picture_linesize_[0];
  frame->linesize[1] = frame->linesize[2] = picture_linesize_[1];
  out = std::move(frame);
  return 0;
}

int MediaEncoder::encode_converted(std::int64_t ts_us, AVFrame* frame) {
  std::int64_t pts = static_cast<std::int64_t>(static_cast<__int128>(ts_us) * 90000 / 1000000);
  if (pts <= last_video_pts_) pts = last_video_pts_ + 1;
  last_video_pts_ = pts;
  frame->pts = pts;
  // The encoders' own GOP counts pictures; the schedule holds the keyframes
  // to time stamps (the frame is this encoder's own reference).
  keys_.saw(ts_us);
  if (keys_.due(ts_us)) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    keys_.keyed(ts_us);
    ++keyframes_forced_;
  } else {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
  }
  ++video_frames_;
  if (int r = avcodec_send_frame(video_.get(), frame); r < 0) return r;
  return drain_video_packets();
}

int MediaEncoder::push_audio_frame(std::int64_t position, const float* samples, std::size_t count) {
  const std::size_t before = audio_buffer_.size();
  audio_buffer_.insert(audio_buffer_.end(), samples, samples + count);
  const std::size_t n = static_cast<std::size_t>(audio_frame_size_) * config_.channels;
  if (audio_buffer_.size() < n) return 0;
  std::int64_t pos = position - static_cast<std::int64_t>(before / config_.channels);
  std::size_t off = 0;
  int result = 0;
  while (audio_buffer_.size() - off >= n) {
    result = fill_audio_frame(audio_buffer_.data() + off, n, pos);
    off += n;
    pos += audio_frame_size_;
    if (result < 0) break;
  }
  audio_buffer_.erase(audio_buffer_.begin(), audio_buffer_.begin() + static_cast<std::ptrdiff_t>(off));
  return result;
}

int MediaEncoder::fill_audio_frame(const float* block, std::size_t len, std::int64_t position) {
  const int ch = config_.channels;
  ff::FramePtr frame(av_frame_alloc());
  if (!frame) return AVERROR(ENOMEM);
  frame->nb_samples = static_cast<int>(len / ch);
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = static_cast<int>(config_.sample_rate);
  if (int r = av_channel_layout_copy(&frame->ch_layout, &audio_->ch_layout); r < 0) return r;
  if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return r;
  const std::int64_t pts = position > last_audio_pts_ ? position : last_audio_pts_ + 1;
  last_audio_pts_ = pts;
  frame->pts = pts;
  for (int c = 0; c < ch; ++c) {
    float* plane = reinterpret_cast<float*>(frame->data[c]);
    for (int i = 0; i < frame->nb_samples; ++i) plane[i] = block[static_cast<std::size_t>(i) * ch + c];
  }
  ++audio_frames_;
  if (int r = avcodec_send_frame(audio_.get(), frame.get()); r < 0) return r;
  return drain_audio_packets();
}

namespace {

template <typename Filler>
int drain_packets(AVCodecContext* codec, EncoderOutput& out, std::uint64_t stream_index, AVRational tb,
                  std::int64_t default_duration, Filler&& fill) {
  if (out.failed()) return AVERROR(EPIPE);
  ff::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  while (avcodec_receive_packet(codec, pkt.get()) >= 0) {
    if (!pkt->data || pkt->size <= 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    auto data = std::make_shared<const std::vector<std::uint8_t>>(pkt->data, pkt->data + pkt->size);
    EncodedPacket ep;
    ep.flags = static_cast<std::uint32_t>(pkt->flags) & 3u;
    ep.time_base = tb;
    ep.stream_index = stream_index;
    ep.pts = pkt->pts == AV_NOPTS_VALUE ? 0 : pkt->pts;
    ep.dts = pkt->dts == AV_NOPTS_VALUE ? 0 : pkt->dts;
    // The video encoders leave the duration at 0; without it the muxer gives
    // the last picture no time and the file ends one frame short.
    ep.duration = pkt->duration > 0 ? pkt->duration : default_duration;
    if (PacketData padded = fill(*data, ep.pts)) {
      ep.data = std::move(padded);
    } else {
      ep.data = std::move(data);
    }
    av_packet_unref(pkt.get());
    if (!out.send(std::move(ep))) return 0;  // marked failed; the next drain reports it
  }
  return 0;
}

}  // namespace

int MediaEncoder::drain_video_packets() {
  const double d = 1.0 / std::max<std::uint32_t>(config_.fps, 1);
  return drain_packets(video_.get(), *output_, static_cast<std::uint64_t>(video_index_), AVRational{1, 90000},
                       90000 / std::max<std::int64_t>(config_.fps, 1), [&](const std::vector<std::uint8_t>& data, std::int64_t pts) -> PacketData {
                         if (cbr_.mode == CbrFillerState::Mode::Disabled) return nullptr;
                         return append_cbr_filler(cbr_, data.data(), data.size(), pts, d);
                       });
}

int MediaEncoder::drain_audio_packets() {
  return drain_packets(audio_.get(), *output_, static_cast<std::uint64_t>(audio_index_),
                       AVRational{1, static_cast<int>(config_.sample_rate)}, 0,
                       [](const std::vector<std::uint8_t>&, std::int64_t) -> PacketData { return nullptr; });
}

void MediaEncoder::finalize() {
  if (finalized_) return;
  finalized_ = true;
  const std::size_t n = static_cast<std::size_t>(audio_frame_size_) * config_.channels;
  if (audio_frames_ > 0 && !audio_buffer_.empty()) {
    std::vector<float> block(audio_buffer_);
    block.resize(n, 0.0f);
    audio_buffer_.clear();
    fill_audio_frame(block.data(), n, last_audio_pts_ + audio_frame_size_);
  }
  if (video_frames_ > 0 && avcodec_send_frame(video_.get(), nullptr) >= 0) drain_video_packets();
  if (audio_frames_ > 0 && avcodec_send_frame(audio_.get(), nullptr) >= 0) drain_audio_packets();
  // Where the complete fragmented file is to be rewritten: at the output
  // path, or where a file taken away from it now is.
  std::optional<std::string> finish_at;
  if (output_) {
    output_->finish_and_join();
    finish_at = output_->failed() ? output_->moved_to() : std::optional<std::string>(config_.output_url);
    finish_failure_ = output_->failure();
  }
  sws_.reset();
  conversion_cache().forget(this);
  picture_pool_.reset();
  video_.reset();
  audio_.reset();
  output_.reset();
  if (finish_at && fragmented_) {
    if (auto done = finish_file_as_mp4(*finish_at); !done.ok()) {
      log_line("[Writer]", "the recording stays fragmented: " + done.error());
    }
  }
}

Expected<void> finish_file_as_mp4(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".finishing");
  AVFormatContext* in_raw = nullptr;
  ff::Dict in_opts;
  in_opts.set("protocol_whitelist", "file");
  const std::string in_url = "file:" + path;
  if (int r = avformat_open_input(&in_raw, in_url.c_str(), nullptr, in_opts.get()); r < 0) {
    return Expected<void>::failure("open: " + ff::error_text(r));
  }
  struct InCloser {
    AVFormatContext* c;
    ~InCloser() { avformat_close_input(&c); }
  } in{in_raw};
  if (int r = avformat_find_stream_info(in.c, nullptr); r < 0) return Expected<void>::failure("probe: " + ff::error_text(r));
  AVFormatContext* out_raw = nullptr;
  // Named after the temporary file: the index is moved to the front by
  // reading that file again at the trailer.
  if (int r = avformat_alloc_output_context2(&out_raw, nullptr, "mp4", temp.c_str()); r < 0 || !out_raw) {
    return Expected<void>::failure("muxer: " + ff::error_text(r));
  }
  ff::OutputFormatPtr out(out_raw);
  std::vector<int> map(in.c->nb_streams, -1);
  for (unsigned i = 0; i < in.c->nb_streams; ++i) {
    AVStream* is = in.c->streams[i];
    if (is->codecpar->codec_type != AVMEDIA_TYPE_VIDEO && is->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* os = avformat_new_stream(out.get(), nullptr);
    if (!os) return Expected<void>::failure("stream: out of memory");
    if (int r = avcodec_parameters_copy(os->codecpar, is->codecpar); r < 0) return Expected<void>::failure("stream: " + ff::error_text(r));
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    map[i] = os->index;
  }
  av_opt_set(out->priv_data, "movflags", "faststart", 0);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Expected<void>::failure("create: " + ff::error_text(AVERROR(errno)));
  const std::string out_url = "file:/proc/self/fd/" + std::to_string(fd);
  ff::Dict out_opts;
  out_opts.set("protocol_whitelist", "file");
  int r = avio_open2(&out->pb, out_url.c_str(), AVIO_FLAG_WRITE, nullptr, out_opts.get());
  ::close(fd);
  auto fail = [&](const std::string& what, int code) {
    std::error_code ec;
    fs::remove(temp, ec);
    return Expected<void>::failure(what + ": " + ff::error_text(code));
  };
  if (r < 0) return fail("open", r);
  if ((r = avformat_write_header(out.get(), nullptr)) < 0) return fail("header", r);
  ff::PacketPtr pkt(av_packet_alloc());
  // The reader leaves some packets without a duration (the last of the
  // file among them); each takes the one before it, or the last picture
  // would get no time and the file would end a frame short.
  std::vector<std::int64_t> last_duration(map.size(), 0);
  while ((r = av_read_frame(in.c, pkt.get())) >= 0) {
    const int si = pkt->stream_index;
    if (si < 0 || si >= static_cast<int>(map.size()) || map[si] < 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (pkt->duration > 0) {
      last_duration[si] = pkt->duration;
    } else {
      pkt->duration = last_duration[si];
    }
    av_packet_rescale_ts(pkt.get(), in.c->streams[si]->time_base, out->streams[map[si]]->time_base);
    pkt->stream_index = map[si];
    pkt->pos = -1;
    if ((r = av_interleaved_write_frame(out.get(), pkt.get())) < 0) return fail("write", r);
  }
  if (r != AVERROR_EOF) return fail("read", r);
  if ((r = av_write_trailer(out.get())) < 0) return fail("trailer", r);
  avio_flush(out->pb);
  // The finished file is on the disk before it takes the recording's name.
  if (const int sync_fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); sync_fd >= 0) {
    ::fsync(sync_fd);
    ::close(sync_fd);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Expected<void>::failure("rename: " + ec.message());
  }
  return {};
}

}  // namespace zx::media

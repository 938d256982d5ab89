// FFmpeg's codec and format libraries, opened when first used instead of at
// start. libavformat and libavcodec bring some forty more libraries with
// them (every codec, protocol and container library the distribution built
// them with); linked, each is found, mapped and relocated before main runs,
// on the way to the launcher's first paint, and read from disk on a cold
// start. The executable links only FFmpeg's scaler and utilities; each
// function of the two libraries it calls is defined here with FFmpeg's own
// declaration, and forwards to the library's function, found when first
// called (the library opened then, once). The declarations come from
// FFmpeg's headers, so a definition that strays from them does not compile,
// and a function used but not defined here does not link.
//
// Where a library cannot be opened (a broken installation), each function
// answers as FFmpeg does when it lacks the thing asked for: ENOSYS, a null
// object, no codec; the failure is logged once per library.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/macros.h>
}

#include "common/dynamic_symbol.hpp"
#include "common/text.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zx::media {
namespace {

struct CodecLibrary {
  explicit CodecLibrary(const char* n) : name(n) {}
  const char* name;
  std::once_flag once;
  void* handle = nullptr;
};

CodecLibrary g_avcodec{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)};
CodecLibrary g_avformat{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};

// The library's handle, opened on the first call; null when it cannot be.
void* codec_library(CodecLibrary& lib) {
  std::call_once(lib.once, [&lib] {
    // Local: the application's own definitions below stay the only ones
    // its code sees, and the library binds to its own dependencies.
    lib.handle = dlopen(lib.name, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
      const char* why = dlerror();
      log_line("[Media]", std::string("cannot open ") + lib.name + ": " + (why ? why : "unknown error"));
    }
  });
  return lib.handle;
}

// The library's function `name`; null without the library or the function.
template <typename F>
F codec_function(CodecLibrary& lib, const char* name) {
  F fn = nullptr;
  if (void* handle = codec_library(lib)) (void)resolve_symbol(handle, name, fn);
  return fn;
}

}  // namespace
}  // namespace zx::media

// One forwarding definition: `lib` the library, `ret name params` FFmpeg's
// declaration, `args` the call, `fail` the answer without the library.
#define ZX_FORWARD(lib, ret, name, params, args, fail)                                          \
  extern "C" ret name params {                                                                 \
    using Fn = ret(*) params;                                                                  \
    static const Fn fn = zx::media::codec_function<Fn>(zx::media::lib, #name);                  \
    if (!fn) return fail;                                                                      \
    return fn args;                                                                            \
  }
#define ZX_FORWARD_VOID(lib, name, params, args)                                               \
  extern "C" void name params {                                                                \
    using Fn = void(*) params;                                                                 \
    static const Fn fn = zx::media::codec_function<Fn>(zx::media::lib, #name);                  \
    if (fn) fn args;                                                                           \
  }

// ---- libavcodec ----
ZX_FORWARD(g_avcodec, int, av_codec_is_encoder, (const AVCodec* codec), (codec), 0)
ZX_FORWARD(g_avcodec, int, av_new_packet, (AVPacket* pkt, int size), (pkt, size), AVERROR(ENOSYS))
ZX_FORWARD(g_avcodec, AVPacket*, av_packet_alloc, (void), (), nullptr)
ZX_FORWARD(g_avcodec, AVPacket*, av_packet_clone, (const AVPacket* src), (src), nullptr)
ZX_FORWARD_VOID(g_avcodec, av_packet_free, (AVPacket** pkt), (pkt))
ZX_FORWARD_VOID(g_avcodec, av_packet_rescale_ts, (AVPacket* pkt, AVRational tb_src, AVRational tb_dst),
                (pkt, tb_src, tb_dst))
ZX_FORWARD_VOID(g_avcodec, av_packet_unref, (AVPacket* pkt), (pkt))
ZX_FORWARD(g_avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
ZX_FORWARD(g_avcodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id), nullptr)
ZX_FORWARD(g_avcodec, const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name), nullptr)
ZX_FORWARD_VOID(g_avcodec, avcodec_free_context, (AVCodecContext** avctx), (avctx))
ZX_FORWARD(g_avcodec, int, avcodec_open2, (AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options),
           (avctx, codec, options), AVERROR(ENOSYS))
ZX_FORWARD(g_avcodec, int, avcodec_parameters_copy, (AVCodecParameters* dst, const AVCodecParameters* src),
           (dst, src), AVERROR(ENOSYS))
ZX_FORWARD(g_avcodec, int, avcodec_parameters_from_context, (AVCodecParameters* par, const AVCodecContext* codec),
           (par, codec), AVERROR(ENOSYS))
ZX_FORWARD(g_avcodec, int, avcodec_receive_packet, (AVCodecContext* avctx, AVPacket* avpkt), (avctx, avpkt),
           AVERROR(ENOSYS))
ZX_FORWARD(g_avcodec, int, avcodec_send_frame, (AVCodecContext* avctx, const AVFrame* frame), (avctx, frame),
           AVERROR(ENOSYS))

// ---- libavformat ----
ZX_FORWARD(g_avformat, int, av_interleaved_write_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt),
           AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, av_read_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, av_write_trailer, (AVFormatContext* s), (s), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, avformat_alloc_output_context2,
           (AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name, const char* filename),
           (ctx, oformat, format_name, filename), AVERROR(ENOSYS))
ZX_FORWARD_VOID(g_avformat, avformat_close_input, (AVFormatContext** s), (s))
ZX_FORWARD(g_avformat, int, avformat_find_stream_info, (AVFormatContext* ic, AVDictionary** options), (ic, options),
           AVERROR(ENOSYS))
ZX_FORWARD_VOID(g_avformat, avformat_free_context, (AVFormatContext* s), (s))
ZX_FORWARD(g_avformat, int, avformat_network_init, (void), (), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, AVStream*, avformat_new_stream, (AVFormatContext* s, const AVCodec* c), (s, c), nullptr)
ZX_FORWARD(g_avformat, int, avformat_open_input,
           (AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options),
           (ps, url, fmt, options), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, avformat_write_header, (AVFormatContext* s, AVDictionary** options), (s, options),
           AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, avio_closep, (AVIOContext** s), (s), AVERROR(ENOSYS))
ZX_FORWARD_VOID(g_avformat, avio_flush, (AVIOContext* s), (s))
ZX_FORWARD(g_avformat, int, avio_open, (AVIOContext** s, const char* url, int flags), (s, url, flags), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int, avio_open2,
           (AVIOContext** s, const char* url, int flags, const AVIOInterruptCB* int_cb, AVDictionary** options),
           (s, url, flags, int_cb, options), AVERROR(ENOSYS))
ZX_FORWARD(g_avformat, int64_t, avio_seek, (AVIOContext* s, int64_t offset, int whence), (s, offset, whence),
           AVERROR(ENOSYS))

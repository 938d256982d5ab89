// The NDI runtime, loaded at run time: our own declarations of the records
// and functions the sender, the receiver and the source list use, and the
// loader that finds the library (the path in ZEMLOX_NDI_RUNTIME first, then
// the usual library names). Nothing here links against the runtime: a
// machine without it answers "not initialised" and nothing else breaks.
//
// The records follow the runtime's C interface field by field (same order,
// same types), so a pointer to one of ours is a pointer to the runtime's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zx::ndi {

// ---- Records ----

// Four characters read as a little-endian 32-bit code.
constexpr std::uint32_t ndi_fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t kFourccBGRA = ndi_fourcc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kFourccBGRX = ndi_fourcc('B', 'G', 'R', 'X');
inline constexpr int kFrameFormatProgressive = 1;

struct SendCreate {
  const char* name = nullptr;    // the source name, NUL-terminated
  const char* groups = nullptr;  // null: the default groups
  bool clock_video = false;
  bool clock_audio = false;
};

// A video picture (version 2 of the record).
struct VideoFrameV2 {
  int xres = 0;
  int yres = 0;
  std::uint32_t fourcc = 0;
  int frame_rate_n = 0;
  int frame_rate_d = 0;
  float picture_aspect_ratio = 0.0f;
  int frame_format = kFrameFormatProgressive;
  std::int64_t timecode = 0;
  std::uint8_t* data = nullptr;
  int line_stride_bytes = 0;
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
};

// Interleaved 32-bit float audio.
struct AudioFrameInterleaved32f {
  int sample_rate = 0;
  int channels = 0;
  int samples = 0;  // per channel
  std::int64_t timecode = 0;
  float* data = nullptr;
  std::int64_t timestamp = 0;
};

struct FindCreate {
  bool show_local_sources = true;
  const char* groups = nullptr;
  const char* extra_ips = nullptr;
};

struct Source {
  const char* name = nullptr;
  const char* url_address = nullptr;
};

inline constexpr int kColorFormatBgrxBgra = 0;
inline constexpr int kBandwidthHighest = 100;

struct RecvCreateV3 {
  Source source;
  int color_format = kColorFormatBgrxBgra;
  int bandwidth = kBandwidthHighest;
  bool allow_video_fields = false;
  const char* name = nullptr;
};

// What recv_capture_v3 answers.
inline constexpr int kFrameTypeVideo = 1;
inline constexpr int kFrameTypeError = 4;

// ---- Functions ----

using SendHandle = void*;
using FindHandle = void*;
using RecvHandle = void*;

struct Functions {
  bool (*initialize)() = nullptr;
  SendHandle (*send_create)(const SendCreate*) = nullptr;
  void (*send_destroy)(SendHandle) = nullptr;
  void (*send_send_video_v2)(SendHandle, const VideoFrameV2*) = nullptr;
  void (*send_send_video_async_v2)(SendHandle, const VideoFrameV2*) = nullptr;
  void (*util_send_send_audio_interleaved_32f)(SendHandle, const AudioFrameInterleaved32f*) = nullptr;
  FindHandle (*find_create_v2)(const FindCreate*) = nullptr;
  void (*find_destroy)(FindHandle) = nullptr;
  bool (*find_wait_for_sources)(FindHandle, std::uint32_t timeout_ms) = nullptr;
  const Source* (*find_get_current_sources)(FindHandle, std::uint32_t* count) = nullptr;
  RecvHandle (*recv_create_v3)(const RecvCreateV3*) = nullptr;
  void (*recv_destroy)(RecvHandle) = nullptr;
  int (*recv_capture_v3)(RecvHandle, VideoFrameV2*, void* audio, void* metadata, std::uint32_t timeout_ms) = nullptr;
  void (*recv_free_video_v2)(RecvHandle, const VideoFrameV2*) = nullptr;
};

// One loaded runtime. `initialize_once` calls the runtime's initialisation
// at its first call and answers that result ever after (the runtime is
// never de-initialised).
class Runtime {
 public:
  // Opens the library at `path` and resolves every function; nullopt-like
  // null when it cannot (the reason goes to the log).
  static std::shared_ptr<Runtime> open(const std::string& path);
  // The process's runtime: ZEMLOX_NDI_RUNTIME, then the usual names; looked
  // for once. Null when none loads.
  static std::shared_ptr<Runtime> process();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  bool initialize_once();
  const Functions& fn() const { return fn_; }
  // The library handle, for a test that reaches its fake's controls.
  void* handle() const { return handle_; }

 private:
  Runtime() = default;
  void* handle_ = nullptr;
  Functions fn_;
  std::once_flag init_once_;
  bool initialized_ = false;
};

// True when the runtime exists and its initialisation succeeded.
bool initialize_once(Runtime* runtime);

}  // namespace zx::ndi

// One output of a media encoder: a muxer (MP4 by file name, FLV for RTMP and
// RTMPS) fed by its own writer thread, so a slow disk or network never blocks
// encoding. Also the constant-bit-rate filler for streams and the URL helpers.
#pragma once

#include "common/channel.hpp"
#include "common/named_thread.hpp"
#include "media/ffmpeg_util.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx::media {

using PacketData = std::shared_ptr<const std::vector<std::uint8_t>>;

// Bytes an output has written, added by its writer thread as it writes.
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// At most this many packets wait for one writer.
inline constexpr std::uint64_t kMaxPendingPackets = 9200;

struct EncodedPacket {
  std::uint32_t flags = 0;  // key-frame and corrupt bits only
  AVRational time_base{1, 90000};
  std::uint64_t stream_index = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  PacketData data;
};

struct WriterMessage {
  enum class Kind { Packet, Finish } kind = Kind::Packet;
  EncodedPacket packet;
};

// Pads stream video with filler NAL units so the bytes sent follow the
// configured bit rate.
struct CbrFillerState {
  enum class Mode { Disabled, Waiting, Running };
  Mode mode = Mode::Disabled;
  std::int64_t first_pts = 0;  // 1/90000
  double bytes_per_second = 0;
  double bytes_sent = 0;

  static CbrFillerState disabled() { return {}; }
  static CbrFillerState enabled(std::uint64_t video_bitrate) {
    CbrFillerState s;
    s.mode = Mode::Waiting;
    s.bytes_per_second = static_cast<double>(video_bitrate) * 0.125;
    return s;
  }
};

// Runs the filler for one video packet; returns the padded copy, or null when
// the packet goes out unchanged.
PacketData append_cbr_filler(CbrFillerState& st, const std::uint8_t* data, std::size_t len,
                             std::int64_t pts, double frame_duration);

// "rtmp://host[:port]/path" with the host replaced by its first IPv4 address;
// nullopt for other URLs or when the host has none.
std::optional<std::string> resolve_rtmp_ipv4_url(const std::string& url);

// The log form of an output: an RTMP URL with its last path element (the
// stream key) replaced by "***"; anything else unchanged.
std::string mask_stream_key(const std::string& url);

// The operator's words for a failed write of an output (a full disk, a lost
// connection); `code` is FFmpeg's error.
std::string output_write_failure(int code, bool stream);

// True for URLs this system streams to: "rtmp://" and "rtmps://" only.
bool is_stream_url(const std::string& url);

// Guards blocking network calls of one output: FFmpeg's interrupt callback
// ends any call that has been blocked longer than the time-out, or every call
// once abort() was called.
class NetworkGuard {
 public:
  explicit NetworkGuard(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  void begin() { started_.store(now_ns()); }
  void end() { started_.store(0); }
  void abort() { aborted_.store(true); }
  bool should_interrupt() const;
  AVIOInterruptCB callback() { return AVIOInterruptCB{&NetworkGuard::trampoline, this}; }

 private:
  static int trampoline(void* self) { return static_cast<NetworkGuard*>(self)->should_interrupt() ? 1 : 0; }
  static std::int64_t now_ns();
  std::chrono::milliseconds timeout_;
  std::atomic<std::int64_t> started_{0};
  std::atomic<bool> aborted_{false};
};

// The file of a file output, held open (its own descriptor) so that the
// writer can tell whether the output path still names it: a recording whose
// file or folder was removed, moved or replaced must not go on unseen.
class WatchedFile {
 public:
  enum class Where {
    AtPath,  // the output path names this file (or it cannot be told)
    Moved,   // the file exists under another name only
    Gone,    // the file has no name left (removed, with its folder or alone)
  };

  WatchedFile() = default;
  // Takes `fd`, the descriptor of the file created at `path`.
  WatchedFile(int fd, std::string path);
  ~WatchedFile();
  WatchedFile(WatchedFile&& other) noexcept;
  WatchedFile& operator=(WatchedFile&& other) noexcept;
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Where where() const;
  // Where the file is now: the output path, another name after a move, or
  // nullopt when it has none.
  std::optional<std::string> location() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// How often a writer looks whether its file is still at the output path.
inline constexpr std::chrono::milliseconds kFileCheckInterval{250};

// The operator's words for a file that is no longer at its output path.
std::string output_file_removed(const WatchedFile& file);

// The output of one encoder: the writer thread owns the muxer.
class EncoderOutput {
 public:
  // Starts the writer with a muxer whose header is written. `stream` words
  // the failure text for a network output; `file` (file outputs) is watched
  // while the writer runs: once the path no longer names it the output
  // fails, and a file that still exists elsewhere gets the queued packets
  // and its trailer. The writer adds what it writes to `written` (a
  // counter of its own when null).
  EncoderOutput(ff::OutputFormatPtr muxer, std::shared_ptr<NetworkGuard> guard, bool stream = false,
                WatchedFile file = {}, ByteCounter written = nullptr);
  // Finishes and joins when finish_and_join was not called.
  ~EncoderOutput();
  EncoderOutput(const EncoderOutput&) = delete;
  EncoderOutput& operator=(const EncoderOutput&) = delete;

  // Queues one packet. False when the output can take no more (it is then
  // marked failed).
  bool send(EncodedPacket pkt);
  bool failed() const { return failed_->load(); }
  // Why the output failed, in the operator's words; nullopt while it works.
  std::optional<std::string> failure() const;
  std::uint64_t pending() const { return pending_->load(); }
  // After finish_and_join: where a file that was taken away from the output
  // path (but not removed) now is, complete with its trailer.
  std::optional<std::string> moved_to() const;
  // The bytes written since the last call.
  std::uint64_t take_bytes_written() { return bytes_written_->exchange(0); }
  // Sends Finish and waits until the writer has written the trailer.
  void finish_and_join();

 private:
  ChannelPtr<WriterMessage> tx_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  ByteCounter bytes_written_;
  std::shared_ptr<NetworkGuard> guard_;
  struct Failure {
    std::mutex mu;
    std::optional<std::string> text;
    std::optional<std::string> moved_to;
    void set(std::string t) {
      std::lock_guard<std::mutex> lock(mu);
      if (!text) text = std::move(t);
    }
  };
  std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
  NamedThread writer_;  // "zx-writer"
};

}  // namespace zx::media

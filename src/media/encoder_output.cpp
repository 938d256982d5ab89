/*
 * Writes encoded packets to a muxer on a thread of its own, so that a slow disk or network does
 * not hold up the sender. EncoderOutput::send() counts a packet in and queues it; the writer
 * thread counts it out, rescales its times and writes it. finish_and_join() queues a Finish
 * message behind the packets and waits until the trailer is dealt with. Both sides share the
 * failed flag, the pending count and a locked failure record. WatchedFile lets the thread notice a
 * recording that was moved or deleted; free functions pad packets to a constant rate, rewrite
 * stream URLs and word the errors.
 */
#include "media/encoder_output.hpp"

#include "common/text.hpp"
#include "core/process_shim.hpp"
#include "media/thread_failure.hpp"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace zx::media {

// Tops a packet up with filler so that the bytes sent keep pace with a constant rate; pts counts
// in 1/90000 s. Returns a new buffer holding packet and filler, or nullptr when nothing was added.
// Example: at 125000 bytes per second, d = 0.04 and nothing sent yet, a first packet of 2000 bytes
// meets a target of 5000, so 3000 bytes of filler follow it and bytes_sent becomes 5000.
PacketData append_cbr_filler(CbrFillerState& st, const std::uint8_t* data, std::size_t len,
                             std::int64_t pts, double d) {
  if (st.mode == CbrFillerState::Mode::Disabled) return nullptr;
  if (st.mode == CbrFillerState::Mode::Waiting) {
    st.first_pts = pts;
    st.mode = CbrFillerState::Mode::Running;
  }
  // A time stamp before the first one counts as no time elapsed, so the target cannot fall below
  // its starting value.
  const double elapsed = std::max(static_cast<double>(pts - st.first_pts) / 90000.0, 0.0);
  const double target = st.bytes_per_second * (d + elapsed);
  const double deficit = target - (st.bytes_sent + static_cast<double>(len));
  const double cap = 3.0 * d * st.bytes_per_second;
  // A deficit larger than the cap is forgotten beyond the cap.
  if (deficit > cap) st.bytes_sent = target - cap;
  const double pad = std::min(deficit, cap);
  // This also catches a negative pad, when the stream is ahead of its rate, and keeps h - 4 and h
  // - 6 below from wrapping around. The packet is counted all the same, or the next call would pad
  // for bytes already sent.
  if (pad < 64.0) {
    st.bytes_sent += static_cast<double>(len);
    return nullptr;
  }
  const std::size_t h = static_cast<std::size_t>(pad);
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  out->reserve(len + h);
  out->insert(out->end(), data, data + len);
  // The filler must be framed as the packet is: by a start code, or by a 4-byte big-endian length.
  // The size tests come first so that a short packet is not read past its end.
  const bool annex_b = (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
                       (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1);
  if (annex_b) {
    const std::uint8_t sc[4] = {0, 0, 0, 1};
    out->insert(out->end(), sc, sc + 4);
  } else {
    // The length leaves out its own 4 bytes: for h = 3000 it is 2996, which is the header byte,
    // 2994 bytes of 0xFF and the closing byte.
    const std::uint32_t n = static_cast<std::uint32_t>(h - 4);
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out->insert(out->end(), be, be + 4);
  }
  out->push_back(0x0C);  // filler data NAL unit
  out->insert(out->end(), h - 6, 0xFF);
  // The stop bit and its alignment zeros close the NAL unit and bring the filler to exactly h
  // bytes.
  out->push_back(0x80);
  st.bytes_sent += static_cast<double>(len + h);
  return out;
}

// Replaces the host of an rtmp URL by its first IPv4 address. Gives nullopt for another scheme
// (rtmps too), a failed lookup or a host without IPv4. The result spells the port out, 1935 when
// the URL names none. The name lookup blocks the caller.
std::optional<std::string> resolve_rtmp_ipv4_url(const std::string& url) {
  static const std::string scheme = "rtmp://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  std::string host = authority;
  unsigned port = 1935;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    std::string p = authority.substr(colon + 1);
    if (!p.empty() && p[0] == '+') p = p.substr(1);
    // Five digits at most, so stoul cannot overflow. When the text after the last colon is no
    // valid port, host stays the whole authority and the port stays 1935.
    bool ok = !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      const unsigned long v = std::stoul(p);
      if (v <= 65535) {
        host = authority.substr(0, colon);
        port = static_cast<unsigned>(v);
      }
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      out = scheme + buf + ":" + std::to_string(port) + path;
      // Leaves the loop rather than the function, because the address list must still be freed.
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

std::string mask_stream_key(const std::string& url) {
  if (url.rfind("rtmp", 0) != 0) return url;
  const auto last = url.rfind('/');
  if (last == std::string::npos || last == 0 || last + 1 == url.size()) return url;
  const std::string before = url.substr(0, last);
  const auto sep = before.find("://");
  if (sep == std::string::npos || last <= sep + 3) return url;
  return before + "/***";
}

bool is_stream_url(const std::string& url) {
  return url.rfind("rtmp://", 0) == 0 || url.rfind("rtmps://", 0) == 0;
}

std::int64_t NetworkGuard::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An abort counts even when no call is being timed; a start time of 0 means that none is.
bool NetworkGuard::should_interrupt() const {
  if (aborted_.load()) return true;
  const std::int64_t s = started_.load();
  if (s == 0) return false;
  return now_ns() - s > std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_).count();
}

std::string output_write_failure(int code, bool stream) {
  if (stream) return "the connection to the streaming server was lost (" + ff::error_text(code) + ")";
  if (code == AVERROR(ENOSPC)) return "the disk is full; the file is kept up to this point";
  if (code == AVERROR(EFBIG)) return "the file grew too large for its disk; the file is kept up to this point";
  return "writing the file failed (" + ff::error_text(code) + "); the file is kept up to this point";
}

WatchedFile::WatchedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

WatchedFile::~WatchedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so that one object alone closes the descriptor.
WatchedFile::WatchedFile(WatchedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

WatchedFile& WatchedFile::operator=(WatchedFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Compares device and inode, not names, so a new file created at the same path does not pass for
// ours. When the descriptor cannot be examined the answer is AtPath, which raises no alarm.
WatchedFile::Where WatchedFile::where() const {
  struct stat mine {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0) return Where::AtPath;
  struct stat now {};
  if (::stat(path_.c_str(), &now) == 0) {
    if (now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) return Where::AtPath;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return Where::AtPath;  // unreadable folder: nothing is known against the file
  }
  // Another file, or none, at the path: ours is elsewhere or nowhere.
  return mine.st_nlink == 0 ? Where::Gone : Where::Moved;
}

std::optional<std::string> WatchedFile::location() const {
  switch (where()) {
    case Where::AtPath:
      return path_;
    case Where::Gone:
      return std::nullopt;
    case Where::Moved:
      break;
  }
  // The kernel keeps the name of an open file up to date across renames.
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  // The kernel adds this suffix when the name it knows was unlinked. A file can live on through
  // another hard link, but that name is not known here.
  if (name.empty() || name[0] != '/' || name.ends_with(" (deleted)")) return std::nullopt;
  return name;
}

std::string output_file_removed(const WatchedFile& file) {
  // The file may be back at its path by now; then the plain message below is used.
  if (auto now = file.location(); now && *now != file.path()) {
    return "the recording file was removed from " + file.path() + " (what was recorded is kept at " + *now + ")";
  }
  return "the recording file was removed (" + file.path() + ")";
}

namespace {

struct WriterEnd {
  bool cut_off = false;                 // a write failed: the file ends mid-fragment
  std::optional<std::string> moved_to;  // a file taken from the path, finished where it is
};

// The writer thread: owns the muxer, writes packets in order, writes the
// trailer on Finish when no write failed. A watched file is looked at every
// kFileCheckInterval, after a failed write and before the trailer.
WriterEnd output_writer_loop(ff::OutputFormatPtr& muxer, ChannelPtr<WriterMessage>& rx,
                             std::shared_ptr<std::atomic<bool>>& failed,
                             std::shared_ptr<std::atomic<std::uint64_t>>& pending,
                             std::shared_ptr<std::atomic<std::uint64_t>>& bytes_written,
                             std::shared_ptr<NetworkGuard>& guard, const WatchedFile& file,
                             const std::function<void(std::string)>& fail_text, bool stream, std::int64_t& good_end) {
  using steady = std::chrono::steady_clock;
  WriterEnd end;
  bool write_failed = false;  // later packets are dropped, no trailer
  bool taken_away = false;
  AVFormatContext* fmt = muxer.get();
  // A file written fragment by fragment (flushed after each packet) ends on
  // a whole fragment after every successful write.
  const bool fragments = !stream && fmt->pb && (fmt->flags & AVFMT_FLAG_FLUSH_PACKETS);
  // The starting position is already a good end, so a failed first write is cut back to here.
  if (fragments) good_end = avio_tell(fmt->pb);
  auto next_check = steady::now() + kFileCheckInterval;
  // A file no longer at the output path fails the output, so the recording
  // ends and says so. One that still exists elsewhere keeps what is queued
  // and gets its trailer; one that is gone gets nothing more.
  auto check_file = [&] {
    next_check = steady::now() + kFileCheckInterval;
    // A file taken away is reported once; later checks return here.
    if (!file.valid() || taken_away) return;
    const WatchedFile::Where where = file.where();
    if (where == WatchedFile::Where::AtPath) return;
    taken_away = true;
    const std::string why = output_file_removed(file);
    log_line("[Writer]", why);
    // The text is set before the flag: failure() words a flag without text as an output that could
    // not keep up.
    fail_text(why);
    failed->store(true);
    if (where == WatchedFile::Where::Gone) write_failed = true;
  };
  while (true) {
    // With a watched file the wait is limited, so that the file is checked even while no packets
    // come. The deadline on the next line covers the opposite case, packets so frequent that the
    // wait does not run out.
    std::optional<WriterMessage> msg = file.valid() ? rx->recv_for(kFileCheckInterval) : rx->recv();
    if (file.valid() && steady::now() >= next_check) check_file();
    if (!msg) {
      if (rx->closed()) break;  // every sender gone: no trailer
      continue;
    }
    if (msg->kind == WriterMessage::Kind::Finish) {
      check_file();
      if (!write_failed) {
        if (guard) guard->begin();
        const int r = av_write_trailer(fmt);
        if (guard) guard->end();
        if (r < 0) {
          log_line("[Writer]", "write_trailer error: " + ff::error_text(r));
        } else {
          log_line("[Writer]", "write_trailer OK");
          if (taken_away) end.moved_to = file.location();
        }
      }
      break;
    }
    // Undoes the count made in send(), for dropped packets too. After a failure the loop goes on
    // emptying the queue until Finish comes.
    pending->fetch_sub(1);
    if (write_failed) continue;
    const EncodedPacket& ep = msg->packet;
    const std::size_t size = ep.data ? ep.data->size() : 0;
    ff::PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(size)) < 0) {
      fail_text("out of memory for a packet");
      failed->store(true);
      write_failed = end.cut_off = true;
      continue;
    }
    if (size) std::memcpy(pkt->data, ep.data->data(), size);
    pkt->pts = ep.pts;
    pkt->dts = ep.dts;
    pkt->duration = ep.duration;
    pkt->stream_index = static_cast<int>(ep.stream_index);
    pkt->flags = static_cast<int>(ep.flags);
    if (ep.stream_index < fmt->nb_streams) {
      // The muxer may have chosen its own time base: a pts of 3000 in 1/90000 s becomes 33 in
      // 1/1000 s.
      av_packet_rescale_ts(pkt.get(), ep.time_base, fmt->streams[ep.stream_index]->time_base);
    }
    if (guard) guard->begin();
    // This call takes over the packet's data and leaves pkt blank, which is why the count below
    // uses the saved size.
    const int r = av_interleaved_write_frame(fmt, pkt.get());
    if (guard) guard->end();
    if (r < 0) {
      log_line("[Writer]", "write error: " + ff::error_text(r));
      check_file();  // the write may have failed because the file went
      fail_text(output_write_failure(r, stream));
      failed->store(true);
      write_failed = end.cut_off = true;
      continue;
    }
    bytes_written->fetch_add(size);
    // The position moves on only while the I/O context reports no error, since a failed flush may
    // not show in the return value.
    if (fragments && fmt->pb->error == 0) good_end = avio_tell(fmt->pb);
  }
  return end;
}

// Runs the loop and then cleans up in a fixed order: close the queue, release the muxer, cut the
// file. good_end lives here, outside the try, so that it survives an exception in the loop.
WriterEnd output_writer_main(ff::OutputFormatPtr muxer, ChannelPtr<WriterMessage> rx,
                             std::shared_ptr<std::atomic<bool>> failed,
                             std::shared_ptr<std::atomic<std::uint64_t>> pending,
                             std::shared_ptr<std::atomic<std::uint64_t>> bytes_written,
                             std::shared_ptr<NetworkGuard> guard, WatchedFile file,
                             std::function<void(std::string)> fail_text, bool stream) {
  set_thread_priority_user_initiated();
  std::int64_t good_end = -1;
  WriterEnd end;
  try {
    end = output_writer_loop(muxer, rx, failed, pending, bytes_written, guard, file, fail_text, stream, good_end);
  } catch (const std::exception& e) {
    // Only this output ends; the application runs on.
    log_thread_failure(e.what());
    fail_text(std::string("the writer thread failed: ") + e.what());
    failed->store(true);
    end.cut_off = true;
  }
  // Unsent messages still queued are dropped with the channel.
  rx->close();
  // Released before the cut, so that anything written during the release cannot land behind it.
  muxer.reset();
  // A file whose writing failed (a full disk) loses the fragment that was
  // cut off, so that it plays to its end. Cut through the recording's own
  // descriptor: whatever now stands at the path is not touched.
  if (end.cut_off && good_end > 0 && file.valid() && file.where() != WatchedFile::Where::Gone) {
    if (::ftruncate(file.fd(), good_end) != 0) log_line("[Writer]", "the cut-off fragment could not be removed");
  }
  return end;
}

}  // namespace

EncoderOutput::EncoderOutput(ff::OutputFormatPtr muxer, std::shared_ptr<NetworkGuard> guard, bool stream,
                             WatchedFile file, ByteCounter written)
    : tx_(make_channel<WriterMessage>(std::numeric_limits<std::size_t>::max())),
      failed_(std::make_shared<std::atomic<bool>>(false)),
      pending_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      bytes_written_(written ? std::move(written) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      guard_(std::move(guard)) {
  auto failure = failure_;
  // The thread gets its own handles to the shared state and not `this`. The queue itself has no
  // practical limit; send() enforces one through the pending count, so Finish is not turned away
  // by a full queue.
  writer_ = NamedThread("zx-writer", [muxer = std::move(muxer), tx = tx_, failed = failed_, pending = pending_,
                                      bytes = bytes_written_, guard = guard_, file = std::move(file), failure,
                                      stream]() mutable {
    WriterEnd end = output_writer_main(std::move(muxer), tx, failed, pending, bytes, guard, std::move(file),
                                       [failure](std::string t) { failure->set(std::move(t)); }, stream);
    // moved_to() may be reading from another thread.
    std::lock_guard<std::mutex> lock(failure->mu);
    failure->moved_to = std::move(end.moved_to);
  });
}

std::optional<std::string> EncoderOutput::failure() const {
  std::lock_guard<std::mutex> lock(failure_->mu);
  if (failure_->text) return failure_->text;
  // Reached when the flag was set without a text, as send() does when the queue refuses a packet.
  if (failed_->load()) return std::string("the output could not keep up (") + std::to_string(kMaxPendingPackets) +
                              " packets waiting)";
  return std::nullopt;
}

// Stays nullopt until the writer thread has ended, so ask after finish_and_join().
std::optional<std::string> EncoderOutput::moved_to() const {
  std::lock_guard<std::mutex> lock(failure_->mu);
  return failure_->moved_to;
}

EncoderOutput::~EncoderOutput() { finish_and_join(); }

// Does not wait for room: a packet over the limit is refused and the output marked failed.
// Counting first and checking after keeps two senders from both taking the last place, and keeps
// the writer from counting down a packet not yet counted, which would wrap the unsigned value.
bool EncoderOutput::send(EncodedPacket pkt) {
  const std::uint64_t before = pending_->fetch_add(1);
  if (before >= kMaxPendingPackets) {
    pending_->fetch_sub(1);
    failure_->set("the output could not keep up (" + std::to_string(kMaxPendingPackets) + " packets waiting)");
    failed_->store(true);
    return false;
  }
  if (tx_->try_send(WriterMessage{WriterMessage::Kind::Packet, std::move(pkt)}) != SendResult::Ok) {
    pending_->fetch_sub(1);
    failed_->store(true);
    return false;
  }
  return true;
}

// A second call does nothing, so the destructor may follow an explicit finish. Finish stands
// behind the packets already queued, so those are handled first and the join can take as long as
// writing them does.
void EncoderOutput::finish_and_join() {
  if (!writer_.joinable()) return;
  tx_->try_send(WriterMessage{WriterMessage::Kind::Finish, {}});
  writer_.join();
}

}  // namespace zx::media

// Page-driven chunk recorder: the page opens a file, appends encoded bytes
// in order, and closes it. Nothing here looks inside the bytes.
#include "common/files.hpp"
#include "core/app.hpp"
#include "shell/commands.hpp"
#include "shell/states.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zx {

RecordingState::~RecordingState() {
  if (fd >= 0) ::close(fd);
}

namespace cmd {

// The new file is opened before the lock is taken and before the old one is closed, so a path that
// cannot be opened leaves a running recording as it was.
CommandResult start_recording(App& app, const Args& args) {
  const std::string path = args.text("path");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CommandResult::Err("Cannot open file (" + path + "): " + os_error_text(errno));
  auto st = app.state<RecordingState>();
  std::lock_guard<std::mutex> lock(st->mu);
  // A second start without a stop must not leak the first descriptor.
  if (st->fd >= 0) ::close(st->fd);
  st->fd = fd;
  return CommandResult::Ok();
}

CommandResult write_video_chunk(App& app, const Args& args) {
  const auto data = args.bytes("data");
  auto st = app.state<RecordingState>();
  std::lock_guard<std::mutex> lock(st->mu);
  // A chunk that comes before a start or after a stop is dropped and still answers Ok.
  if (st->fd < 0 || data.empty()) return CommandResult::Ok();
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A write may take part of the chunk: if 4096 of 10000 bytes go out, the next pass writes the
    // other 5904.
    const ssize_t n = ::write(st->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CommandResult::Err(os_error_text(errno));
    }
    if (n == 0) return CommandResult::Err("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return CommandResult::Ok();
}

CommandResult stop_recording(App& app, const Args&) {
  auto st = app.state<RecordingState>();
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->fd >= 0) {
    ::close(st->fd);
    // -1 stands for no open file; the old number could later belong to another file.
    st->fd = -1;
  }
  return CommandResult::Ok();
}

}  // namespace cmd
}  // namespace zx

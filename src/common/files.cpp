/*
 * Reads and replaces whole files, and makes folders closed to other users. Both readers go through
 * open_regular_file, which hands on a descriptor only for a regular file. Writes go to a temporary
 * file beside the target, which is synced and then renamed over it, so a reader opening the name
 * finds the old content or the new, not a mix. The temporary name carries the writer's process id,
 * which remove_stale_temporary_files later reads to delete what ended processes left behind. The
 * folder functions build on one another, each stricter than the last.
 */
#include "common/files.hpp"

#include "common/own_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace zx {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
std::atomic<unsigned> tmp_counter{0};

constexpr std::string_view kTmpMark = ".tmp.";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id of a temporary file name "." + name + ".tmp." +
// pid + "." + counter, or 0 when `file` is not such a name.
long temporary_file_writer(std::string_view file) {
  if (file.size() < 2 || file[0] != '.') return 0;
  const auto mark = file.rfind(kTmpMark);
  // The last mark counts, as the name itself may contain ".tmp."; below 2 there is no name between
  // the dot and the mark. ".a.tmp.12.0" has it at 2 and yields 12.
  if (mark == std::string_view::npos || mark < 2) return 0;
  const std::string_view rest = file.substr(mark + kTmpMark.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view pid = rest.substr(0, dot), counter = rest.substr(dot + 1);
  // Nine digits at most keep stol from throwing and the result within pid_t.
  if (!all_digits(pid) || !all_digits(counter) || pid.size() > 9) return 0;
  return std::stol(std::string(pid));
}

Expected<void> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{os_error_text(errno)};
    }
    if (n == 0) return Unexpected{"failed to write whole buffer"};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  return write_file_atomic(path, data, 0666);
}

Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // Same folder as the target, because rename cannot cross file systems. The process id and
  // counter keep writers in other processes and threads apart. temporary_file_writer parses this
  // form, so change both together.
  const std::string tmp = (dir / ("." + path.filename().string() + ".tmp." +
                                  std::to_string(::getpid()) + "." +
                                  std::to_string(tmp_counter.fetch_add(1))))
                              .string();
  // The finished file has this mode less the umask, not the mode of the file it replaces.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Unexpected{os_error_text(errno)};
  if (auto written = write_all(fd, data); !written.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  // Must come before the rename: otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    // Kept now, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected{os_error_text(e)};
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected{os_error_text(e)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected{os_error_text(e)};
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure to open or sync the folder is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
// Why a file of this mode is not read: nullopt for a regular file.
std::optional<std::string> not_regular_text(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "an unknown kind of file";
  return std::string("Not a regular file: ") + kind;
}
}  // namespace

Expected<int> open_regular_file(const std::filesystem::path& path) {
  // What the name stands for is looked at first, so a device is never
  // opened (opening one can act) and a socket, which cannot be opened,
  // is named as such.
  struct stat named {};
  // A failing stat is not an error yet; open below meets the same problem and supplies the text.
  if (::stat(path.c_str(), &named) == 0) {
    if (auto why = not_regular_text(named.st_mode)) return Unexpected{std::move(*why)};
  }
  // Opened without waiting: a named pipe put in the file's place meanwhile
  // would otherwise hold the caller until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Unexpected{os_error_text(errno)};
  // Checked again on the descriptor, because the name may have come to mean another file since the
  // stat.
  struct stat st {};
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0) {
    refused = os_error_text(errno);
  } else if (auto why = not_regular_text(st.st_mode)) {
    refused = std::move(why);
  } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // Non-blocking mode served only the open; callers get an ordinary blocking descriptor.
    refused = os_error_text(errno);
  }
  if (refused) {
    ::close(fd);
    return Unexpected{std::move(*refused)};
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Really opens the file, so missing read permission is found as well as a wrong kind.
Expected<void> check_regular_file(const std::filesystem::path& path) {
  const auto opened = open_regular_file(path);
  if (!opened) return Unexpected{opened.error()};
  ::close(*opened);
  return {};
}

Expected<std::string> read_file(const std::filesystem::path& path) {
  const auto opened = open_regular_file(path);
  if (!opened) return Unexpected{opened.error()};
  const int fd = *opened;
  // Grows with the file and has no upper limit; read_file_pieces takes one.
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Unexpected{os_error_text(e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<void> read_file_pieces(const std::filesystem::path& path, std::uint64_t max_bytes,
                                const std::function<std::string(std::uint64_t size)>& too_large,
                                const std::function<void(std::uint64_t size)>& size_hint,
                                const std::function<void(std::string_view piece)>& each) {
  const auto opened = open_regular_file(path);
  if (!opened) return Unexpected{opened.error()};
  const int fd = *opened;
  // Closes on each way out, also when a callback throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected{os_error_text(errno)};
  const std::uint64_t claimed = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (claimed > max_bytes) return Unexpected{too_large(claimed)};
  size_hint(claimed);
  std::uint64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{os_error_text(errno)};
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    // The claimed size is not enough: a file can grow while it is read, and those in /proc report
    // 0. Pieces before this point have already gone to `each`, so on an error the caller must
    // discard them.
    if (total > max_bytes) return Unexpected{too_large(total)};
    each(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path())) return parent;
  }
  // Parents are made first, each with 0700, while folders already there keep their mode. EEXIST is
  // no failure, as another thread or process may have made the folder since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

std::error_code create_owner_only_directory(const std::filesystem::path& dir) {
  if (auto ec = create_private_directories(dir)) return ec;
  // Mended through a descriptor of the folder itself: a name swapped for a
  // link meanwhile changes nothing else.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  struct stat st {};
  // Drops the rights of group and others and keeps the rest: 0755 becomes 0700. Another user's
  // folder is left alone without an error.
  if (::fstat(fd, &st) != 0) {
    ec = {errno, std::generic_category()};
  } else if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 07700) != 0) {
    ec = {errno, std::generic_category()};
  }
  ::close(fd);
  return ec;
}

std::error_code create_own_folder(const std::filesystem::path& dir) {
  if (auto ec = create_owner_only_directory(dir)) return ec;
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder ends as not_a_directory.
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Needed after the call above, which reports success for another user's folder.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::make_error_code(std::errc::permission_denied);
  return {};
}

bool is_own_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // A link count of 1 means no second name shares this content.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const long pid = temporary_file_writer(it->path().filename().native());
    // 0 marks a name of another form; files with our own id may still be in use by another thread.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // its writer still runs
    std::error_code e2;
    if (it->is_regular_file(e2) && std::filesystem::remove(it->path(), e2)) ++removed;
  }
  return removed;
}

bool folder_is_writable(const std::filesystem::path& dir) {
  const auto probe = dir / ".zemlox_write_test";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Creating a file can succeed on a full disk, so data is written too.
  const bool ok = ::write(fd, "ok", 2) == 2;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

}  // namespace zx

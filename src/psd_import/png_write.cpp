/*
 * Writes pixels to a hidden temporary file and then gives that file its final name. write_png_temp
 * removes its file on every failure after creating it, so a returned path names a complete one;
 * claim_name then takes that path.
 */
#include "psd_import/png_write.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zx {

Expected<std::filesystem::path> write_png_temp(const std::filesystem::path& folder,
                                               const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                               std::uint32_t height) {
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return Unexpected{"picture size mismatch"};
  std::string tmpl = (folder / ".background-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected{os_error_text(errno)};
  // mkostemp creates it 0600, as every file of the data folder.
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Saved first, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Unexpected{os_error_text(e)};
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // The stride counts 8-bit components, so width × 4; the 0 asks for no conversion to 8 bits.
  const bool ok = png_image_write_to_stdio(&image, f, 0, rgba.data(), static_cast<png_int_32>(width) * 4, nullptr);
  std::string error = ok ? std::string() : std::string(image.message);
  png_image_free(&image);
  // fflush moves stdio's buffer to the kernel and must come before fsync, which sees only what has
  // arrived there.
  if (ok && (std::fflush(f) != 0 || ::fsync(fd) != 0)) error = os_error_text(errno);
  // fclose also closes fd. An earlier error is kept, as it is nearer the cause.
  if (std::fclose(f) != 0 && error.empty()) error = os_error_text(errno);
  if (!ok || !error.empty()) {
    ::unlink(tmpl.c_str());
    return Unexpected{error.empty() ? std::string("the PNG could not be written") : error};
  }
  return std::filesystem::path(tmpl);
}

ClaimResult claim_name(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // link fails with EEXIST when the target exists, so testing and taking the name are one step.
  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    return ClaimResult::Claimed;
  }
  if (errno == EEXIST) return ClaimResult::Taken;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV) return ClaimResult::Failed;
  // A file system without hard links: take the name unless it is there.
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as taken.
  if (::lstat(target.c_str(), &st) == 0) return ClaimResult::Taken;
  if (::rename(temp.c_str(), target.c_str()) != 0) return ClaimResult::Failed;
  return ClaimResult::Claimed;
}

}  // namespace zx

// File helpers: atomic replacement of a file's content, whole-file reads.
#pragma once

#include "common/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <string_view>

namespace zx {

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it into place, so readers see either the old or the new content,
// never a truncated file.
Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

// The same, the new file created with `mode` (before the process's umask),
// e.g. 0600 for a file that holds a secret: it never exists with wider
// permissions, and replacing an older file gives it this mode.
Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Opens a file of the user's for reading (a descriptor the caller closes),
// only when it is a regular file: a named pipe, a device or a socket is
// refused at once ("Not a regular file: a named pipe"), without waiting for
// a writer; a folder with the system's text for one.
Expected<int> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file (as open_regular_file opens it).
Expected<std::string> read_file(const std::filesystem::path& path);

// Reads a file piece by piece (64 KiB at a time) into `each`, after telling
// `size_hint` the size the file has when opened. A file larger than
// `max_bytes` is refused before it is read when its size says so, else as
// soon as more arrives (a file that grows): the error is then `too_large`
// with the size seen. Only a regular file is read (open_regular_file).
Expected<void> read_file_pieces(const std::filesystem::path& path, std::uint64_t max_bytes,
                                const std::function<std::string(std::uint64_t size)>& too_large,
                                const std::function<void(std::uint64_t size)>& size_hint,
                                const std::function<void(std::string_view piece)>& each);

// The system's description of errno value `err`, as "<text> (os error N)".
std::string os_error_text(int err);

// Creates `dir` and its missing parents, each new one owner-only (0700)
// whatever the process's umask; folders already there keep their mode.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates `dir` as create_private_directories does; a `dir` that exists
// already (made by an earlier version, or by a library before us) loses its
// group and other permissions. Its parents keep theirs. For the data
// folder, whose every file is the user's alone.
std::error_code create_owner_only_directory(const std::filesystem::path& dir);

// The mode of every file the application writes in its data folder.
inline constexpr unsigned kOwnerOnlyFileMode = 0600;

// Removes the temporary files that `write_file_atomic` leaves in `dir` when
// the process writing them was killed mid-save (their writer, named in the
// file name, no longer runs). Returns how many were removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& dir);

// True when a file can be created (and removed) in `dir`.
bool folder_is_writable(const std::filesystem::path& dir);

}  // namespace zx

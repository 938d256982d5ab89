// Files of the user's that a command hands to another program, and files of
// ours that are trusted for being where we put them.
#pragma once

#include "common/expected.hpp"

#include <filesystem>
#include <system_error>

namespace zx {

// Whether `path` opens as open_regular_file (common/files.hpp) opens it: a
// named pipe, a device or a socket (through a link too) is refused at once
// with what it is; nothing is kept open.
Expected<void> check_regular_file(const std::filesystem::path& path);

// A folder only this user may use, for files that are trusted for being
// there (a cache): made as create_owner_only_directory makes it; one that is
// a link or belongs to another user (planted in a shared temporary folder)
// is refused.
std::error_code create_own_folder(const std::filesystem::path& dir);

// True when `path` is a regular file of this user's, not a link and with no
// other name: a file only this user's programs can have put there (a
// finished conversion, renamed into place), not one planted by another.
bool is_own_regular_file(const std::filesystem::path& path);

}  // namespace zx

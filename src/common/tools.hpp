// Where the tool programs ffmpeg and ffprobe are found: beside the running
// executable, as the application ships them. On a system whose own ffmpeg
// is installed (a distribution package), nothing lies beside the
// executable and the bare name lets the PATH search find it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

// The path of tool program `name` ("ffmpeg", "ffprobe"): the running
// executable's folder joined with the name when an executable file stands
// there; else the bare name. Never fails.
std::string bundled_ffmpeg_tool(std::string_view name);

// The same rule for a given executable path (nullopt: unknown).
std::string tool_beside(const std::optional<std::filesystem::path>& executable, std::string_view name);

// The running executable's path; nullopt when it cannot be determined.
std::optional<std::filesystem::path> running_executable();

}  // namespace zx

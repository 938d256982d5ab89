// Media files through the ffmpeg and ffprobe programs: the video probe, the
// conversion of a transparent clip into a movie that keeps its alpha
// channel, and the MTS/M2TS conversion to MP4 with progress.
//
// Every path reaches the programs as "file:" + path, so a name that begins
// with "-" or holds a protocol-like prefix is always a plain file, and only
// after it was found to be a regular file (a named pipe or a device would
// hold the program, and so a worker, for as long as it likes). Output names
// made from the input's leave out its control characters. Every
// output is written under a temporary name in its folder and takes its
// final name only when ffmpeg exits 0: a file at a final name is always a
// finished conversion. These functions block; the commands run them on the
// blocking pool.
#pragma once

#include "common/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

class Process;

// The ffmpeg children of the conversions that run now. A conversion can take
// minutes: at quit, stop() ends every one of them (each conversion then
// fails and leaves no file behind) and every one started later, so that the
// blocking pool does not wait for them. One per application, registered at
// start-up; any thread.
class MediaToolRuns {
 public:
  void stop();
  // A conversion's child while it runs (ended at once after stop()).
  void enter(Process& p);
  void leave(Process& p);

 private:
  std::mutex mu_;
  std::set<Process*> running_;
  bool stopping_ = false;
};

struct MediaTools {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  // The conversions' ffmpeg runs are entered here; null: not tracked.
  std::shared_ptr<MediaToolRuns> runs;
  // The programs beside the running executable (bundled_ffmpeg_tool).
  static MediaTools bundled();
};

// How a path is handed to the programs.
std::string tool_path_arg(const std::filesystem::path& path);

// ---- probe ------------------------------------------------------------------

struct VideoInfo {
  std::string codec;
  std::string pix_fmt;
};
nlohmann::ordered_json to_json(const VideoInfo& info);

// Reads "codec_name=" and "pix_fmt=" lines (a later line of a key wins).
VideoInfo parse_video_info(std::string_view ffprobe_output);

// The codec and pixel format of the first video stream; both empty for a
// file without one. Fails for a path that is not a regular file ("Not a
// regular file: a named pipe", checked before ffprobe runs), when ffprobe
// cannot be started or runs too long ("ffprobe error: {}"), and when it
// reports nothing and fails ("ffprobe could not read the file (exit
// status: 1)").
Expected<VideoInfo> probe_video_info(const MediaTools& tools, const std::string& input);

// ---- transparent-video conversion -------------------------------------------

struct AlphaConversionRequest {
  std::string input;
  std::optional<std::string> output_dir;  // the page's folder; none: the cache folder
  std::filesystem::path cache_dir;        // "alpha_cache" in the application cache folder
};

// The output names: in the cache folder "{stem}_{ext}_{key}_alpha_v3.mov"
// and "..._alpha_v3_prores.mov", where the key is derived from the input's
// full path, size and modification time; in a page-given folder
// "{stem}_hevc.mov" and "{stem}_hevc_prores.mov".
struct AlphaOutputs {
  std::filesystem::path folder;
  std::filesystem::path first;   // HEVC with alpha
  std::filesystem::path second;  // ProRes 4444
};
AlphaOutputs alpha_outputs(const AlphaConversionRequest& req);

// The argv of each attempt (after the program name).
std::vector<std::string> alpha_decoder_args(std::string_view probed_codec);
std::vector<std::string> alpha_hevc_args(const std::vector<std::string>& decoder, const std::string& input,
                                         const std::filesystem::path& output);
std::vector<std::string> alpha_prores_args(const std::vector<std::string>& decoder, const std::string& input,
                                           const std::filesystem::path& output);

// Converts (or finds the earlier result of) one clip. `register_folder` is
// called with the finished movie (its path, not its folder) once it stands
// there. The
// result is the movie's path as text.
Expected<std::string> convert_alpha_video(const MediaTools& tools, const AlphaConversionRequest& req,
                                          const std::function<void(const std::filesystem::path&)>& register_folder);

// ---- MTS conversion ---------------------------------------------------------

// The duration in seconds from ffprobe's output; 0 when it is not a number.
double parse_duration(std::string_view ffprobe_output);
// The percent an "out_time_us=" progress line stands for (0 to 99), or
// nothing for other lines, values that are not numbers, or no duration.
std::optional<double> mts_progress_percent(std::string_view line, double duration_seconds);

// The video arguments of the two attempts: stream copy, then re-encoding.
std::vector<std::string> mts_copy_video_args();
std::vector<std::string> mts_reencode_video_args();
std::vector<std::string> mts_ffmpeg_args(const std::string& input, const std::vector<std::string>& video,
                                         const std::filesystem::path& output);

struct MtsConversionRequest {
  std::string input;
  std::optional<std::filesystem::path> chosen_folder;  // from the folder picker
  std::filesystem::path cache_folder;                  // for an input without a folder
};

// The output folder: the chosen one, else the input's folder, else the cache.
std::filesystem::path mts_output_folder(const MtsConversionRequest& req);

// Converts one file. `progress` receives each percent while ffmpeg runs and
// 100 once the movie is finished; `register_folder` the finished movie (its
// path, not its folder) once it stands there.
Expected<std::string> convert_mts_video(const MediaTools& tools, const MtsConversionRequest& req,
                                        const std::function<void(double)>& progress,
                                        const std::function<void(const std::filesystem::path&)>& register_folder);

}  // namespace zx

/*
 * Runs ffprobe and ffmpeg as child processes to inspect a video and to convert it. Both
 * conversions take the same path: check the input, settle the output folder and name, take the
 * OutputGuard for that name, return an earlier result if one stands there, else try one set of
 * ffmpeg arguments after another. An attempt writes to a temporary name and is renamed after
 * success. Each child is entered in MediaToolRuns through a RunGuard while it runs, so that stop()
 * can kill it from another thread.
 */
#include "media_tools/media_tools.hpp"

#include "common/decimal.hpp"
#include "common/control_characters.hpp"
#include "common/files.hpp"
#include "common/own_files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

namespace zx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlphaFailed = "Alpha conversion failed: neither hevc_videotoolbox nor prores_ks is available";
constexpr const char* kMtsFailed = "MTS conversion failed: ffmpeg could not remux or re-encode the file";
constexpr std::size_t kProbeOutputLimit = 1 << 20;
// How long one ffprobe run may take: reading the head of a local file takes
// well under a second, even on a loaded machine.
constexpr std::chrono::seconds kProbeTimeLimit{60};

// Only A to Z change, by adding 32 ('M' 77 becomes 'm' 109). Bytes of multi-byte UTF-8 characters
// stay as they are, and the locale plays no part.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The stem of an output name made from the input's: a control character in
// a name could end it early in a log or a listing, and a bidirectional one
// makes it read otherwise than it is.
std::string stem_text(const fs::path& p) { return without_control_characters(p.stem().string()); }
// The extension without its dot: "clip.MOV" gives "MOV". An empty one is returned as it is,
// because substr(1) throws on an empty string.
std::string extension_text(const fs::path& p) {
  const std::string e = p.extension().string();
  return e.empty() ? e : e.substr(1);
}

// 64-bit FNV-1a: enough to tell cached conversions apart.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Identifies one version of one file: its full path, size and modification time.
std::string source_key(const std::string& input) {
  std::error_code ec;
  fs::path full = fs::absolute(input, ec);
  if (ec) full = input;
  // Resolves symbolic links and ".." parts, so that different spellings of one path give the same
  // key. If that fails, the absolute path is used.
  const fs::path canon = fs::weakly_canonical(full, ec);
  if (!ec) full = canon;
  std::string id = full.string();
  struct stat st;
  // Size and time make an edited file a new source, so its old cached movie is not reused. The
  // zero bytes keep the fields from running together, since a path cannot contain one. When stat
  // fails, the path alone makes the key.
  if (::stat(input.c_str(), &st) == 0) {
    id += '\0' + std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
          std::to_string(st.st_mtim.tv_nsec);
  }
  // 16 hexadecimal digits and the terminating zero; %016llx pads short values, so a key has a
  // fixed length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a(id)));
  return buf;
}

// A name in the final file's folder that ffmpeg writes to until it is done;
// its extension chooses the same container as the final name.
fs::path temporary_output(const fs::path& final_path) {
  // The process id separates running processes and the counter separates calls within one, so no
  // two running conversions share a temporary file. For "a.mov" in process 812 the first name is
  // ".a.part-812-0.mov".
  static std::atomic<unsigned> counter{0};
  const std::string name = "." + final_path.stem().string() + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + final_path.extension().string();
  return final_path.parent_path() / name;
}

// Used on failure paths, where the first error is the one to report; a file that is already gone
// is no error either.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A finished conversion stands at `p`: a file of ours (see
// is_own_regular_file); whatever else is there is converted over.
bool finished_at(const fs::path& p) { return is_own_regular_file(p); }

// Conversions into the same output run one after the other in this process:
// the second finds the first one's movie instead of converting again.
class OutputGuard {
 public:
  // Blocks until no other guard holds the same path, then claims it. Checking and inserting happen
  // under one lock, so two threads cannot both claim a path. A thread that already holds a path
  // must not ask for it again, or it waits for itself.
  explicit OutputGuard(fs::path p) : path_(std::move(p)) {
    std::unique_lock<std::mutex> lock(mu());
    cv().wait(lock, [&] { return !busy().count(path_); });
    busy().insert(path_);
  }
  ~OutputGuard() {
    {
      std::lock_guard<std::mutex> lock(mu());
      busy().erase(path_);
    }
    // Waiters for different paths share one condition variable, so all are woken and each checks
    // its own path. Waking just one could pick a thread whose path is still busy.
    cv().notify_all();
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  // The mutex, the condition variable and the set are function-local statics: one of each for all
  // guards, created at first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::set<fs::path>& busy() {
    static std::set<fs::path> s;
    return s;
  }
  fs::path path_;
};

// Path bytes need not be valid UTF-8, while the result goes to the page as text.
std::string page_text(const fs::path& p) { return utf8_lossy(p.string()); }

// Holds a conversion's ffmpeg child in the tracked runs while it runs.
class RunGuard {
 public:
  // Stores a reference to the child and passes it to the runs, so the Process must outlive the
  // guard. A null `runs` turns both calls off.
  RunGuard(MediaToolRuns* runs, Process& p) : runs_(runs), p_(p) {
    if (runs_) runs_->enter(p_);
  }
  ~RunGuard() {
    if (runs_) runs_->leave(p_);
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  MediaToolRuns* runs_;
  Process& p_;
};

// Runs ffprobe to its end with its output captured, ended at quit (as the
// conversions are) and after kProbeTimeLimit.
Expected<ProcessOutput> run_probe(const MediaTools& tools, std::vector<std::string> args) {
  ProcessLaunch launch;
  launch.program = tools.ffprobe;
  launch.args = std::move(args);
  launch.in = Stdio::Null;
  launch.out = Stdio::Pipe;
  launch.err = Stdio::Pipe;
  auto started = Process::start(launch);
  if (!started) return Unexpected{started.error()};
  // Declared after `started`, so it is destroyed first and the child leaves the tracked runs
  // before its Process object goes away.
  RunGuard guard(tools.runs.get(), *started);
  auto out = collect_output(*started, kProbeOutputLimit, std::chrono::steady_clock::now() + kProbeTimeLimit);
  // A timeout arrives as a successful collection with a flag set; it is made an error here so that
  // callers need not look at the flag. A nonzero exit is still returned as a result, for the
  // caller to judge.
  if (out && out->timed_out)
    return Unexpected{"did not finish within " + std::to_string(kProbeTimeLimit.count()) + " s"};
  return out;
}

// Runs a conversion attempt to its end (stdio as in `launch`, no pipes).
Expected<ExitStatus> run_attempt(const MediaTools& tools, const ProcessLaunch& launch) {
  auto started = Process::start(launch);
  if (!started) return Unexpected{started.error()};
  RunGuard guard(tools.runs.get(), *started);
  // The wait ends before the guard is destroyed, so stop() can reach the child for the whole of
  // its run.
  return started->wait();
}

}  // namespace

MediaTools MediaTools::bundled() {
  MediaTools t;
  t.ffmpeg = bundled_ffmpeg_tool("ffmpeg");
  t.ffprobe = bundled_ffmpeg_tool("ffprobe");
  return t;
}

std::string tool_path_arg(const fs::path& path) { return "file:" + path.string(); }

// ---- probe ------------------------------------------------------------------

nlohmann::ordered_json to_json(const VideoInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["codec"] = info.codec;
  j["pix_fmt"] = info.pix_fmt;
  return j;
}

// Goes line by line, accepting "\n" and "\r\n" and a last line without an ending. The numbers 11
// and 8 are the lengths of the two keys, so "codec_name=h264" gives "h264". Other lines are
// skipped, and a key that does not appear leaves its field empty.
VideoInfo parse_video_info(std::string_view out) {
  VideoInfo info;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("codec_name=")) info.codec = std::string(trim_ascii(line.substr(11)));
    else if (line.starts_with("pix_fmt=")) info.pix_fmt = std::string(trim_ascii(line.substr(8)));
    // For a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  return info;
}

Expected<VideoInfo> probe_video_info(const MediaTools& tools, const std::string& input) {
  if (auto readable = check_regular_file(input); !readable.ok()) return Unexpected{readable.error()};
  auto r = run_probe(tools, {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=codec_name,pix_fmt",
                             "-of", "default=noprint_wrappers=1", tool_path_arg(input)});
  if (!r) return Unexpected{"ffprobe error: " + r.error()};
  VideoInfo info = parse_video_info(utf8_lossy(r->out));
  // Nothing reported and a failed run: ffprobe could not read the file (a
  // file without a video stream is read fine and reports nothing).
  if (info.codec.empty() && info.pix_fmt.empty() && !r->status.success())
    return Unexpected{"ffprobe could not read the file (" + r->status.describe() + ")"};
  return info;
}

// ---- transparent-video conversion -------------------------------------------

AlphaOutputs alpha_outputs(const AlphaConversionRequest& req) {
  AlphaOutputs o;
  const fs::path in(req.input);
  const std::string stem = stem_text(in);
  // A page-given folder gets plain names. Cache names also carry the extension and the source key,
  // since clips from many folders meet there: "Clip.MOV" becomes "Clip_mov_", the 16 digits, then
  // "_alpha_v3.mov".
  if (req.output_dir) {
    o.folder = *req.output_dir;
    o.first = o.folder / (stem + "_hevc.mov");
    o.second = o.folder / (stem + "_hevc_prores.mov");
  } else {
    o.folder = req.cache_dir;
    const std::string base = stem + "_" + lower_ascii(extension_text(in)) + "_" + source_key(req.input);
    o.first = o.folder / (base + "_alpha_v3.mov");
    o.second = o.folder / (base + "_alpha_v3_prores.mov");
  }
  return o;
}

// An empty list leaves the choice of decoder to ffmpeg.
std::vector<std::string> alpha_decoder_args(std::string_view codec) {
  if (codec == "vp9") return {"-c:v", "libvpx-vp9"};
  if (codec == "vp8") return {"-c:v", "libvpx"};
  return {};
}

// The decoder options must stand before "-i": ffmpeg applies options to the next file named, so
// after it they would choose an encoder. The crop rounds both sides down to even numbers, 1281x721
// to 1280x720. "-y" keeps ffmpeg from asking about an existing file, which it could not do with
// its input closed off.
std::vector<std::string> alpha_hevc_args(const std::vector<std::string>& decoder, const std::string& input,
                                         const fs::path& output) {
  std::vector<std::string> a = {"-y"};
  a.insert(a.end(), decoder.begin(), decoder.end());
  a.emplace_back("-i");
  a.push_back(tool_path_arg(input));
  for (const char* s : {"-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "hevc_videotoolbox", "-allow_sw", "1",
                        "-alpha_quality", "0.9", "-tag:v", "hvc1", "-c:a", "aac", "-b:a", "192k", "-movflags",
                        "+faststart"})
    a.emplace_back(s);
  a.push_back(tool_path_arg(output));
  return a;
}

// The fallback needs no crop, as its 4:4:4 format does not halve the colour planes; the "a" in
// yuva444p10le is the alpha plane.
std::vector<std::string> alpha_prores_args(const std::vector<std::string>& decoder, const std::string& input,
                                           const fs::path& output) {
  std::vector<std::string> a = {"-y"};
  a.insert(a.end(), decoder.begin(), decoder.end());
  a.emplace_back("-i");
  a.push_back(tool_path_arg(input));
  for (const char* s :
       {"-c:v", "prores_ks", "-pix_fmt", "yuva444p10le", "-profile:v", "4444", "-c:a", "pcm_s16le"})
    a.emplace_back(s);
  a.push_back(tool_path_arg(output));
  return a;
}

// The page's folder must already be writable, while the cache folder is created on demand.
// "READ_ONLY" is returned as a bare code rather than a sentence.
Expected<std::string> convert_alpha_video(const MediaTools& tools, const AlphaConversionRequest& req,
                                          const std::function<void(const fs::path&)>& register_folder) {
  if (auto readable = check_regular_file(req.input); !readable.ok()) return Unexpected{readable.error()};
  const AlphaOutputs out = alpha_outputs(req);
  if (!req.output_dir) {
    if (auto ec = create_own_folder(out.folder))
      return Unexpected{"Failed to create cache directory: " + os_error_text(ec.value())};
  } else if (!folder_is_writable(out.folder)) {
    return Unexpected{"READ_ONLY"};
  }

  // Taken before looking for a finished movie, so a call that waited here sees the result of the
  // one before it. The first name stands for the pair, because both are built from the same base.
  OutputGuard guard(out.first);
  auto done = [&](const fs::path& movie) -> Expected<std::string> {
    if (register_folder) register_folder(movie);
    return page_text(movie);
  };
  // A file of ours at a final name is a finished conversion (see
  // temporary_output).
  if (finished_at(out.first)) return done(out.first);
  // An earlier fallback movie counts as well, which spares another HEVC attempt that already
  // failed once.
  if (finished_at(out.second)) return done(out.second);

  std::vector<std::string> decoder;
  // Only a WebM input is probed. A failed probe is not fatal: the decoder list stays empty and the
  // conversion goes on.
  if (lower_ascii(extension_text(req.input)) == "webm") {
    auto probe = run_probe(tools, {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
                                   "-of", "default=noprint_wrappers=1:nokey=1", tool_path_arg(req.input)});
    // The decoder matters: only libvpx keeps the alpha of a WebM clip.
    if (probe) decoder = alpha_decoder_args(trim_ascii(utf8_lossy(probe->out)));
  }

  // One row per attempt, in order of preference: where the movie goes, which function builds its
  // arguments, and how a launch error is introduced.
  struct Attempt {
    fs::path output;
    std::vector<std::string> (*args)(const std::vector<std::string>&, const std::string&, const fs::path&);
    const char* launch_error;
  };
  const Attempt attempts[] = {{out.first, alpha_hevc_args, "ffmpeg launch failed: "},
                              {out.second, alpha_prores_args, "ffmpeg ProRes fallback failed: "}};
  for (const auto& a : attempts) {
    const fs::path partial = temporary_output(a.output);
    ProcessLaunch launch;
    launch.program = tools.ffmpeg;
    launch.args = a.args(decoder, req.input, partial);
    launch.in = Stdio::Null;
    launch.out = Stdio::Inherit;
    launch.err = Stdio::Inherit;
    auto status = run_attempt(tools, launch);
    // ffmpeg could not be started or waited for, which ends the conversion at once. Only a run
    // that ended without success moves on to the next attempt. After MediaToolRuns::stop() that
    // next child is killed as soon as it is entered, so the loop still ends quickly.
    if (!status) {
      remove_quietly(partial);
      return Unexpected{a.launch_error + status.error()};
    }
    if (status->success()) {
      std::error_code ec;
      // Both names lie in one folder, so the rename replaces the target in one step and nobody
      // sees a half-written movie under the final name.
      fs::rename(partial, a.output, ec);
      if (ec) {
        remove_quietly(partial);
        return Unexpected{"Failed to store the converted movie: " + os_error_text(ec.value())};
      }
      return done(a.output);
    }
    remove_quietly(partial);
  }
  return Unexpected{std::string(kAlphaFailed)};
}

// ---- MTS conversion ---------------------------------------------------------

double parse_duration(std::string_view out) {
  const auto v = parse_decimal(trim_ascii(out));
  return v ? *v : 0.0;
}

// The value is in microseconds: 30000000 of a 120 s file is 30 / 120, so 25 percent. The result
// stops at 99 because 100 is sent only after the movie has its final name. Writing the test as
// !(duration > 0) turns away NaN too.
std::optional<double> mts_progress_percent(std::string_view line, double duration) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key) || !(duration > 0)) return std::nullopt;
  const auto us = parse_decimal(trim_ascii(line.substr(key.size())));
  if (!us) return std::nullopt;
  double percent = *us / 1'000'000.0 / duration * 100.0;
  if (percent < 0) percent = 0;
  if (percent > 99) percent = 99;
  return percent;
}

std::vector<std::string> mts_copy_video_args() { return {"-c:v", "copy"}; }

std::vector<std::string> mts_reencode_video_args() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"};
}

// "-progress pipe:1" makes ffmpeg write key=value lines to its standard output, which
// convert_mts_video reads; "-nostats" turns off the usual status line. Audio is encoded to AAC in
// both attempts; only the video arguments differ.
std::vector<std::string> mts_ffmpeg_args(const std::string& input, const std::vector<std::string>& video,
                                         const fs::path& output) {
  std::vector<std::string> a = {"-y", "-i", tool_path_arg(input)};
  a.insert(a.end(), video.begin(), video.end());
  for (const char* s : {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats"})
    a.emplace_back(s);
  a.push_back(tool_path_arg(output));
  return a;
}

fs::path mts_output_folder(const MtsConversionRequest& req) {
  if (req.chosen_folder && !req.chosen_folder->empty()) return *req.chosen_folder;
  // A bare name such as "a.mts" has an empty parent, which leads to the cache folder.
  const fs::path parent = fs::path(req.input).parent_path();
  if (!parent.empty()) return parent;
  return req.cache_folder;
}

Expected<std::string> convert_mts_video(const MediaTools& tools, const MtsConversionRequest& req,
                                        const std::function<void(double)>& progress,
                                        const std::function<void(const fs::path&)>& register_folder) {
  if (auto readable = check_regular_file(req.input); !readable.ok()) return Unexpected{readable.error()};
  const fs::path folder = mts_output_folder(req);
  std::error_code ec;
  // The cache folder is ours alone; the operator's folders are as they are.
  if (folder == req.cache_folder) ec = create_own_folder(folder);
  else fs::create_directories(folder, ec);
  if (ec) return Unexpected{"Failed to create output directory: " + os_error_text(ec.value())};
  if (!folder_is_writable(folder)) return Unexpected{"READ_ONLY"};

  const fs::path output = folder / (stem_text(fs::path(req.input)) + "_remux.mp4");
  // Held to the end of the function, through both attempts, so a second request for this output
  // waits and then finds the movie below.
  OutputGuard guard(output);
  if (finished_at(output)) {
    if (register_folder) register_folder(output);
    return page_text(output);
  }

  auto probe = run_probe(tools, {"-v", "quiet", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", tool_path_arg(req.input)});
  // A probe that cannot run stops the conversion, but one that runs and prints no number costs
  // only the progress reports.
  if (!probe) return Unexpected{"ffprobe error: " + probe.error()};
  const double duration = parse_duration(utf8_lossy(probe->out));

  // Both attempts write to this one name; "-y" lets the second overwrite what the first left. Each
  // way out other than success must remove it.
  const fs::path partial = temporary_output(output);
  // Copying the video is quick and loses nothing, so it goes first; re-encoding runs only when the
  // copy ends without success.
  for (const auto& video : {mts_copy_video_args(), mts_reencode_video_args()}) {
    ProcessLaunch launch;
    launch.program = tools.ffmpeg;
    launch.args = mts_ffmpeg_args(req.input, video, partial);
    launch.in = Stdio::Null;
    launch.out = Stdio::Pipe;
    // Nothing here reads the error output, so it is discarded; an unread pipe could fill up and
    // block ffmpeg.
    launch.err = Stdio::Null;
    auto started = Process::start(launch);
    if (!started) {
      remove_quietly(partial);
      return Unexpected{"ffmpeg launch failed: " + started.error()};
    }
    // Hides the outer `guard` by name, but the OutputGuard stays alive and keeps holding the
    // output.
    RunGuard guard(tools.runs.get(), *started);
    PipeReader* pipe = started->stdout_pipe();
    if (!pipe) {
      remove_quietly(partial);
      return Unexpected{std::string("failed to capture ffmpeg stdout")};
    }
    // Reads until ffmpeg closes its output, and only then waits for the exit. Waiting first could
    // hang, with ffmpeg blocked on a full pipe. The callback runs on this thread, so a slow one
    // holds up the reading.
    while (auto line = pipe->read_line()) {
      if (auto percent = mts_progress_percent(*line, duration); percent && progress) progress(*percent);
    }
    auto status = started->wait();
    if (!status) {
      remove_quietly(partial);
      return Unexpected{"ffmpeg wait failed: " + status.error()};
    }
    if (status->success()) {
      fs::rename(partial, output, ec);
      if (ec) {
        remove_quietly(partial);
        return Unexpected{"Failed to store the converted movie: " + os_error_text(ec.value())};
      }
      if (progress) progress(100.0);
      if (register_folder) register_folder(output);
      return page_text(output);
    }
  }
  remove_quietly(partial);
  return Unexpected{std::string(kMtsFailed)};
}

// Kills but does not wait; the thread that started each child notices its end and cleans up. The
// lock is kept during the kills, so leave() cannot return, nor its Process be destroyed, while a
// pointer is in use here.
void MediaToolRuns::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (Process* p : running_) p->kill();
}

// The flag is read under the lock that stop() takes, so a new child is either already in the set
// when stop() runs or finds stopping_ set and is killed here. stopping_ is not reset, so this
// holds for every later child.
void MediaToolRuns::enter(Process& p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) p.kill();
  running_.insert(&p);
}

// Must run before the Process is destroyed, since the set holds plain pointers.
void MediaToolRuns::leave(Process& p) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(&p);
}

}  // namespace zx

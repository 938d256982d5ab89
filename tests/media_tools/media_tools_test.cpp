/*
 * Runs the probe and conversion functions directly, without the command table, mostly against
 * shell scripts that stand in for ffmpeg and ffprobe. A typical test makes a clip and a FakeTools
 * in a temporary folder, plans how each numbered ffmpeg call ends, and runs one function. It then
 * compares the returned path or error with the arguments the scripts recorded, the files left on
 * disk and the paths given to the registration callback. The scripts count their own runs from 1,
 * so a plan has to be in place before the call it is meant for. The first tests need no tool at
 * all and fix the rules for parsing, progress, tool lookup and output names.
 */
#include "media_tools/fake_tools.hpp"
#include "media_tools/media_tools.hpp"
#include "common/tools.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::TempDir;
using Args = std::vector<std::string>;

// Replaces the content of an existing file, so a second call with a longer text is how the tests
// make a source look changed.
void touch(const fs::path& p, const std::string& content = "clip") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With the error code a missing folder gives an empty list instead of an exception, so "no
  // files" also holds where the folder was never made. Hidden names are listed too, which is what
  // exposes a leftover temporary file.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A folder this process cannot write into, whoever runs the tests.
fs::path read_only_folder(const fs::path& scratch) {
  if (::geteuid() == 0) return "/sys/kernel";  // root writes anywhere else
  const fs::path dir = scratch / "read-only";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  return dir;
}

// What register_folder saw: the finished movies, never their folders.
struct Registered {
  std::mutex mu;
  std::vector<fs::path> folders;
  // The returned function points back to this object, which therefore has to outlive the
  // conversion it is given to.
  std::function<void(const fs::path&)> fn() {
    return [this](const fs::path& f) {
      std::lock_guard<std::mutex> lock(mu);
      folders.push_back(f);
    };
  }
};

// ---- rules ------------------------------------------------------------------

TEST(MediaTools, ProbeOutputGivesCodecAndPixelFormat) {
  struct Case {
    std::string out;
    const char* codec;
    const char* pix_fmt;
  };
  // Lines may come in either order, a carriage return, blanks and tabs around a value are dropped,
  // and a last line without a newline still counts. In the third case hevc replaces prores because
  // it comes later.
  const std::vector<Case> cases = {
      {"codec_name=vp9\npix_fmt=yuva420p\n", "vp9", "yuva420p"},
      {"codec_name=h264\r\npix_fmt=yuv420p\r\n", "h264", "yuv420p"},
      {"pix_fmt= gbrp \ncodec_name=\tprores\ncodec_name=hevc", "hevc", "gbrp"},  // a later line wins
      {"[STREAM]\nwidth=3\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto info = parse_video_info(c.out);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.pix_fmt, c.pix_fmt);
  }
  EXPECT_EQ(to_json(VideoInfo{"vp9", "yuva420p"}).dump(), R"({"codec":"vp9","pix_fmt":"yuva420p"})");
}

TEST(MediaTools, ProgressLinesGivePercentsUpTo99) {
  struct Case {
    const char* line;
    double duration;
    std::optional<double> percent;
  };
  // The percentage is the time in microseconds against the duration in seconds: 2500000 of 10
  // seconds is 2.5 / 10, so 25. Twice the duration would be 200 and is held at 99, and a negative
  // time is raised to 0. An empty result means that the line causes no event.
  const Case cases[] = {
      {"out_time_us=2500000", 10, 25.0},
      {"out_time_us= 5000000 ", 10, 50.0},
      {"out_time_us=20000000", 10, 99.0},  // past the duration: never 100
      {"out_time_us=-9223372036854775807", 10, 0.0},
      {"out_time_us=N/A", 10, std::nullopt},
      {"out_time_us=2500000", 0, std::nullopt},  // no duration, no progress
      {"out_time_ms=2500000", 10, std::nullopt},
      {"progress=end", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mts_progress_percent(c.line, c.duration), c.percent);
  }
  // A duration that can't be read becomes 0, and the table above shows that 0 turns progress off:
  // the two rules together let a clip of unknown length convert without percentages.
  EXPECT_EQ(parse_duration("10.500000\n"), 10.5);
  EXPECT_EQ(parse_duration("N/A\n"), 0.0);
  EXPECT_EQ(parse_duration(""), 0.0);
}

TEST(MediaTools, ToolsAreFoundBesideTheExecutableElseOnThePath) {
  TempDir dir;
  touch(dir.path() / "bin" / "ffmpeg");
  ::chmod((dir.path() / "bin" / "ffmpeg").c_str(), 0755);
  touch(dir.path() / "bin" / "ffprobe");  // not executable
  fs::create_directories(dir.path() / "bin" / "ffplay");  // a folder
  // This file is never created: the lookup uses just the folder part of the path.
  const fs::path exe = dir.path() / "bin" / "zemlox";
  // A tool counts only if it is a file that can be executed; ffprobe lacks the permission and
  // ffplay is a folder, so both fall back to the bare name, which is then searched for on the
  // path.
  EXPECT_EQ(tool_beside(exe, "ffmpeg"), (dir.path() / "bin" / "ffmpeg").string());
  EXPECT_EQ(tool_beside(exe, "ffprobe"), "ffprobe");
  EXPECT_EQ(tool_beside(exe, "ffplay"), "ffplay");
  // An unknown executable and one given without a folder offer no place to look, so the bare name
  // comes back in both cases.
  EXPECT_EQ(tool_beside(std::nullopt, "ffmpeg"), "ffmpeg");
  EXPECT_EQ(tool_beside(fs::path("zemlox"), "ffmpeg"), "ffmpeg");
  // This test program has no tools beside it: the system's ffmpeg is used.
  EXPECT_EQ(bundled_ffmpeg_tool("ffmpeg"), "ffmpeg");
}

TEST(MediaTools, AlphaOutputNames) {
  TempDir dir;
  const fs::path cache = dir.path() / "alpha_cache";
  touch(dir.path() / "a" / "Clip.WEBM");
  touch(dir.path() / "b" / "Clip.WEBM");
  touch(dir.path() / "a" / "Clip");
  auto names = [&](const fs::path& input, std::optional<std::string> out_dir = std::nullopt) {
    return alpha_outputs(AlphaConversionRequest{input.string(), out_dir, cache});
  };
  const auto a = names(dir.path() / "a" / "Clip.WEBM");
  const auto b = names(dir.path() / "b" / "Clip.WEBM");
  const std::string a_name = a.first.filename().string();
  EXPECT_EQ(a.folder, cache);
  EXPECT_TRUE(a_name.starts_with("Clip_webm_") && a_name.ends_with("_alpha_v3.mov")) << a_name;
  // The source's name and its lower-cased extension are followed by 16 characters that tell cache
  // entries apart, then by the fixed ending.
  EXPECT_EQ(a_name.size(), std::string("Clip_webm_").size() + 16 + std::string("_alpha_v3.mov").size());
  // Cutting the 4 characters of ".mov" and adding "_prores.mov" gives the second name, so both
  // names of one source share the same 16 characters.
  EXPECT_EQ(a.second.filename().string(), a_name.substr(0, a_name.size() - 4) + "_prores.mov");
  // Same name in another folder: another cache entry.
  EXPECT_NE(a.first, b.first);
  // The same file again: the same entry; changed content or time: another.
  EXPECT_EQ(names(dir.path() / "a" / "Clip.WEBM").first, a.first);
  touch(dir.path() / "a" / "Clip.WEBM", "longer content now");
  EXPECT_NE(names(dir.path() / "a" / "Clip.WEBM").first, a.first);
  const auto c = names(dir.path() / "a" / "Clip.WEBM");
  // UTIME_OMIT leaves the access time alone and the second entry sets the modification time. The
  // size stays the same, so a different name after this can only come from the changed time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (dir.path() / "a" / "Clip.WEBM").c_str(), times, 0);
  EXPECT_NE(names(dir.path() / "a" / "Clip.WEBM").first, c.first);

  // Without an extension its place between the two underscores stays empty, hence the double
  // underscore.
  const auto bare = names(dir.path() / "a" / "Clip").first.filename().string();
  EXPECT_TRUE(bare.starts_with("Clip__") && bare.ends_with("_alpha_v3.mov")) << bare;

  // In a folder the page names, the movie gets a plain name without the 16 characters. The folder
  // does not exist here: working out names neither needs nor creates it.
  const auto given = names(dir.path() / "a" / "Clip.WEBM", (dir.path() / "out").string());
  EXPECT_EQ(given.folder, dir.path() / "out");
  EXPECT_EQ(given.first, dir.path() / "out" / "Clip_hevc.mov");
  EXPECT_EQ(given.second, dir.path() / "out" / "Clip_hevc_prores.mov");
}

// ---- transparent-video conversion against the fake tools --------------------

Args hevc_args(const Args& decoder, const std::string& in, const std::string& out) {
  Args a = {"-y"};
  // ffmpeg applies options to the next file on its command line, so the decoder choice has to
  // stand before "-i"; after it, the same words would choose an encoder. An empty list adds
  // nothing.
  a.insert(a.end(), decoder.begin(), decoder.end());
  // The crop rounds both sides down to even numbers: a 65 by 49 clip becomes 64 by 48.
  for (const std::string& s : Args{"-i", "file:" + in, "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v",
                              "hevc_videotoolbox", "-allow_sw", "1", "-alpha_quality", "0.9", "-tag:v", "hvc1", "-c:a",
                              "aac", "-b:a", "192k", "-movflags", "+faststart", "file:" + out})
    a.push_back(s);
  return a;
}
// Differs from the first attempt in more than the encoder: there is no crop, the pixel format
// carries alpha, and the sound is stored as PCM.
Args prores_args(const Args& decoder, const std::string& in, const std::string& out) {
  Args a = {"-y"};
  a.insert(a.end(), decoder.begin(), decoder.end());
  for (const std::string& s : Args{"-i", "file:" + in, "-c:v", "prores_ks", "-pix_fmt", "yuva444p10le", "-profile:v",
                              "4444", "-c:a", "pcm_s16le", "file:" + out})
    a.push_back(s);
  return a;
}

// The output each ffmpeg call wrote to: a hidden temporary name beside the
// final one, with the same extension.
std::string written_to(const Args& call) { return call.back().substr(5); }

TEST(MediaTools, AlphaConversionTriesTheHardwareEncoderThenProResWithTheExactArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> plans;
    // Doubles as the number of the ffmpeg call whose output must survive: 1 selects the first
    // name, 2 the ProRes name.
    int result_call;  // 0: the conversion fails
  };
  const Case cases[] = {
      {"first attempt succeeds", {"exit 0"}, 1},
      {"first fails, ProRes succeeds", {"exit 1", "exit 0"}, 2},
      {"first killed by a signal, ProRes succeeds", {"signal", "exit 0"}, 2},
      {"both fail", {"exit 1", "exit 1"}, 0},
      {"first fails, ProRes killed", {"exit 1", "signal"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeTools fake(dir.path() / "tools");
    fake.ffprobe_prints("vp9\n");
    // Vector positions start at 0 and the scripts count from 1, hence the shift.
    for (std::size_t i = 0; i < c.plans.size(); ++i) fake.ffmpeg_plan(static_cast<int>(i) + 1, c.plans[i]);
    const fs::path input = dir.path() / "clips" / "Logo Sting.webm";
    touch(input);
    const fs::path cache = dir.path() / "cache" / "alpha_cache";
    AlphaConversionRequest req{input.string(), std::nullopt, cache};
    // Taken before the conversion; the names depend on the source's size and time, which the
    // conversion leaves alone.
    const auto names = alpha_outputs(req);
    Registered reg;

    auto r = convert_alpha_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr}, req, reg.fn());

    // One probe serves both attempts: the decoder it chooses is expected in the second command
    // line as well.
    ASSERT_EQ(fake.ffprobe_calls().size(), 1u);
    EXPECT_EQ(fake.ffprobe_calls()[0], (Args{"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1",
                                             "file:" + input.string()}));
    const auto calls = fake.ffmpeg_calls();
    ASSERT_EQ(calls.size(), c.plans.size());
    const Args vp9 = {"-c:v", "libvpx-vp9"};
    // The temporary name can't be known beforehand, so it is taken from the call itself and only
    // its rules are checked: same folder as the final name, a leading dot, and the extension
    // ".mov", by which ffmpeg picks the container.
    EXPECT_EQ(calls[0], hevc_args(vp9, input.string(), written_to(calls[0])));
    EXPECT_EQ(fs::path(written_to(calls[0])).parent_path(), cache);
    EXPECT_TRUE(fs::path(written_to(calls[0])).filename().string().starts_with("."));
    EXPECT_EQ(fs::path(written_to(calls[0])).extension(), ".mov");
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1], prores_args(vp9, input.string(), written_to(calls[1])));
      EXPECT_EQ(fs::path(written_to(calls[1])).parent_path(), cache);
    }

    if (c.result_call == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Alpha conversion failed: neither hevc_videotoolbox nor prores_ks is available");
      EXPECT_TRUE(reg.folders.empty());
      // The fake writes its output before it fails or is killed, so an empty folder proves that
      // the conversion removed the partial files of both attempts.
      EXPECT_TRUE(files_in(cache).empty()) << "a failed run leaves no file that could count as done";
    } else {
      ASSERT_TRUE(r) << r.error();
      const fs::path want = c.result_call == 1 ? names.first : names.second;
      EXPECT_EQ(*r, want.string());
      // The content names the call that wrote it, so this catches a movie from the wrong attempt
      // under the right name.
      EXPECT_EQ(read_file(want), "written by call " + std::to_string(c.result_call));
      EXPECT_EQ(files_in(cache), std::vector<std::string>{want.filename().string()});
      EXPECT_EQ(reg.folders, std::vector<fs::path>{want});
    }
  }
}

TEST(MediaTools, TheCodecProbeChoosesTheDecoderOnlyForWebm) {
  struct Case {
    const char* file;
    const char* probe_out;
    bool probe_runs;
    Args decoder;
  };
  // The extension is compared without regard to case and the probed codec without the blanks
  // around it. Other codecs and empty output leave the decoder to ffmpeg. A file called just
  // "webm" has no extension, so it is not probed, like the ".mov".
  const Case cases[] = {
      {"a.webm", "vp9\n", true, {"-c:v", "libvpx-vp9"}},
      {"a.WebM", " vp8 \n", true, {"-c:v", "libvpx"}},
      {"a.webm", "av1\n", true, {}},
      {"a.webm", "", true, {}},
      {"a.mov", "vp9\n", false, {}},
      {"webm", "vp9\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    FakeTools fake(dir.path() / "tools");
    fake.ffprobe_prints(c.probe_out);
    const fs::path input = dir.path() / c.file;
    touch(input);
    auto r = convert_alpha_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr},
                                 AlphaConversionRequest{input.string(), std::nullopt, dir.path() / "cache"}, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fake.ffprobe_calls().size(), c.probe_runs ? 1u : 0u);
    const auto call = fake.ffmpeg_calls().at(0);
    EXPECT_EQ(call, hevc_args(c.decoder, input.string(), written_to(call)));
  }
  // An ffprobe that cannot be started chooses no decoder and fails nothing.
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  touch(dir.path() / "a.webm");
  auto r = convert_alpha_video(MediaTools{fake.ffmpeg(), (dir.path() / "no-ffprobe").string(), nullptr},
                               AlphaConversionRequest{(dir.path() / "a.webm").string(), std::nullopt,
                                                      dir.path() / "cache"},
                               nullptr);
  ASSERT_TRUE(r) << r.error();
  // Argument 0 is "-y", so finding "-i" right after it means that no decoder option was put in
  // between.
  EXPECT_EQ(fake.ffmpeg_calls().at(0)[1], "-i");
}

TEST(MediaTools, AFinishedConversionIsReusedUntilTheSourceChanges) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  const fs::path input = dir.path() / "Clip.mov";
  touch(input);
  const AlphaConversionRequest req{input.string(), std::nullopt, dir.path() / "cache"};
  fake.ffmpeg_plan(1, "exit 1");  // as on this platform: the ProRes result is what stays
  fake.ffmpeg_plan(2, "exit 0");
  auto first = convert_alpha_video(tools, req, nullptr);
  ASSERT_TRUE(first) << first.error();
  // The finished movie lies under the second name, so the reuse below works only if both names are
  // looked up before converting.
  EXPECT_EQ(*first, alpha_outputs(req).second.string());

  Registered reg;
  auto again = convert_alpha_video(tools, req, reg.fn());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake.ffmpeg_calls().size(), 2u) << "no conversion the second time";
  // A reused movie is registered just like a new one; otherwise an application started later could
  // return its path without opening it to the page.
  EXPECT_EQ(reg.folders, std::vector<fs::path>{alpha_outputs(req).second});

  // The longer content gives the source new names, so the old movie no longer matches. Call 3 has
  // no plan, and the script then ends with success.
  touch(input, "the clip was replaced by a longer one");
  auto changed = convert_alpha_video(tools, req, nullptr);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(*changed, *first);
  EXPECT_EQ(fake.ffmpeg_calls().size(), 3u);
}

TEST(MediaTools, TwoConversionsOfTheSameClipAtOnceConvertOnce) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  // Keeps the first ffmpeg run going until release(1), so that the second conversion starts while
  // the first is unfinished.
  fake.hold(1);
  const fs::path input = dir.path() / "Clip.mov";
  touch(input);
  const AlphaConversionRequest req{input.string(), std::nullopt, dir.path() / "cache"};
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  std::optional<Expected<std::string>> a, b;
  std::thread ta([&] { a = convert_alpha_video(tools, req, nullptr); });
  while (fake.ffmpeg_calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread tb([&] { b = convert_alpha_video(tools, req, nullptr); });
  // Gives the second thread time to reach the conversion. The result does not hang on it: a thread
  // that comes later finds the finished movie, and the count is 1 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake.release(1);
  ta.join();
  tb.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_EQ(**a, **b);
  // Had the second conversion not waited for the first, it would have started call 2, which
  // nothing holds back.
  EXPECT_EQ(fake.ffmpeg_calls().size(), 1u);
}

TEST(MediaTools, APageGivenFolderMustBeWritableAndIsRegisteredOnlyAfterSuccess) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  const fs::path input = dir.path() / "in" / "Clip.webm";
  touch(input);
  Registered reg;
  // A folder that is missing and one that refuses writing give the page the same answer. Both are
  // refused before ffmpeg starts, so the plans further down still begin with call 1.
  for (const fs::path& out : {dir.path() / "missing", read_only_folder(dir.path())}) {
    SCOPED_TRACE(out.string());
    auto r = convert_alpha_video(tools, AlphaConversionRequest{input.string(), out.string(), dir.path() / "c"},
                                 reg.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "READ_ONLY");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "the page's folder is never created";
  EXPECT_TRUE(fake.ffmpeg_calls().empty());

  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fake.ffmpeg_plan(1, "exit 1");
  fake.ffmpeg_plan(2, "exit 1");
  // The cache folder can be left empty here because a given output folder takes its place.
  auto failed = convert_alpha_video(tools, AlphaConversionRequest{input.string(), out.string(), {}}, reg.fn());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(reg.folders.empty()) << "a failed conversion opens no folder to the media route";
  EXPECT_TRUE(files_in(out).empty()) << "neither the partial files nor the write test remain";

  // Both attempts of the failed conversion used up a number, so the next run is call 3.
  fake.ffmpeg_plan(3, "exit 0");
  auto ok = convert_alpha_video(tools, AlphaConversionRequest{input.string(), out.string(), {}}, reg.fn());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (out / "Clip_hevc.mov").string());
  EXPECT_EQ(reg.folders, std::vector<fs::path>{out / "Clip_hevc.mov"});
}

TEST(MediaTools, ToolsThatCannotStartAreReportedByTheirStep) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  const fs::path input = dir.path() / "Clip.mov";
  touch(input);
  const std::string missing = (dir.path() / "nowhere" / "ffmpeg").string();

  auto r = convert_alpha_video(MediaTools{missing, fake.ffprobe(), nullptr},
                               AlphaConversionRequest{input.string(), std::nullopt, dir.path() / "c"}, nullptr);
  ASSERT_FALSE(r);
  // The whole text is compared, because the part in front of the system's message is what tells
  // the page which step failed.
  EXPECT_EQ(r.error(), "ffmpeg launch failed: No such file or directory (os error 2)");

  // The program disappears during the first attempt.
  fake.ffmpeg_plan(1, "vanish");
  r = convert_alpha_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr},
                          AlphaConversionRequest{input.string(), std::nullopt, dir.path() / "c"}, nullptr);
  // The script deletes itself and then exits with 1, so the first attempt did start and failed in
  // the ordinary way. Only the second can't be started, and the error therefore names the ProRes
  // step.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg ProRes fallback failed: No such file or directory (os error 2)");

  auto p = probe_video_info(MediaTools{missing, (dir.path() / "nowhere" / "ffprobe").string(), nullptr}, input.string());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "ffprobe error: No such file or directory (os error 2)");

  auto m = convert_mts_video(MediaTools{fake.ffmpeg(), (dir.path() / "nowhere" / "ffprobe").string(), nullptr},
                             MtsConversionRequest{input.string(), std::nullopt, {}}, nullptr, nullptr);
  // The ffmpeg script is gone by now as well. That the error names ffprobe shows that the duration
  // is read before ffmpeg is started.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "ffprobe error: No such file or directory (os error 2)");
  m = convert_mts_video(MediaTools{missing, fake.ffprobe(), nullptr}, MtsConversionRequest{input.string(), std::nullopt, {}},
                        nullptr, nullptr);
  // This ffprobe prints nothing and exits with 1. For a conversion that only means an unknown
  // duration, so it goes on to ffmpeg and fails there.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "ffmpeg launch failed: No such file or directory (os error 2)");
}

TEST(MediaTools, ProbeReadsTheFirstVideoStreamWhateverTheExitStatus) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("codec_name=vp9\npix_fmt=yuva420p\n");
  const fs::path input = dir.path() / "-clip.webm";
  touch(input);
  // The fake ffprobe exits with 1 after printing, so success here means that usable output
  // outweighs the exit status.
  auto info = probe_video_info(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr}, input.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->codec, "vp9");
  EXPECT_EQ(info->pix_fmt, "yuva420p");
  EXPECT_EQ(fake.ffprobe_calls().at(0),
            (Args{"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=codec_name,pix_fmt", "-of",
                  "default=noprint_wrappers=1", "file:" + input.string()}));
}

// A named pipe would hold ffprobe (and the worker waiting for it) until a
// writer came; a device or a socket reads as an empty clip. Each is refused
// before any program runs, through a link too.
TEST(MediaTools, PathsThatAreNotRegularFilesAreRefusedBeforeAnyToolRuns) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("codec_name=h264\npix_fmt=yuv420p\n");
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  const fs::path fifo = dir.path() / "clip.mts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link.webm";
  fs::create_symlink(fifo, link);
  const fs::path socket = dir.path() / "clip.mov";
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  // Binding is what creates the socket in the file system, and it stays there after the descriptor
  // is closed. The structure was zeroed first, so the path ends at its terminating zero even
  // though the full size is passed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  const std::string pipe = "Not a regular file: a named pipe";
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, pipe},
      {link, pipe},
      {"/dev/zero", "Not a regular file: a character device"},
      {socket, "Not a regular file: a socket"},
      {dir.path(), "Is a directory (os error 21)"},
      {dir.path() / "missing.mov", "No such file or directory (os error 2)"},
  };
  Registered reg;
  // All three entry points must give the same text for the same path, so the check can't differ
  // between a probe and a conversion. A folder and a missing file give the system's own message
  // instead of "Not a regular file".
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.string());
    const auto probed = probe_video_info(tools, path.string());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), error);
    const auto alpha = convert_alpha_video(tools, {path.string(), std::nullopt, dir.path() / "cache"}, reg.fn());
    ASSERT_FALSE(alpha);
    EXPECT_EQ(alpha.error(), error);
    const auto mts = convert_mts_video(tools, {path.string(), dir.path() / "out", {}}, nullptr, reg.fn());
    ASSERT_FALSE(mts);
    EXPECT_EQ(mts.error(), error);
  }
  EXPECT_TRUE(fake.ffprobe_calls().empty());
  EXPECT_TRUE(fake.ffmpeg_calls().empty());
  EXPECT_TRUE(reg.folders.empty());
  // Neither output folder was made, although the MTS conversion creates a missing one for a good
  // input: the input is checked before the output side is touched.
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// A file ffprobe cannot make out is an error, not a clip without codec; a
// file without a video stream (ffprobe succeeds and reports nothing) is not.
TEST(MediaTools, AProbeThatReadsNothingFails) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");  // prints nothing, exits 1
  const fs::path input = dir.path() / "notes.mov";
  touch(input, "not a movie");
  const auto r = probe_video_info(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr}, input.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffprobe could not read the file (exit status: 1)");
  // The program "true" prints nothing but exits with 0. Empty output is thus an error only
  // together with a failing status, and otherwise gives empty fields.
  const auto silent = probe_video_info(MediaTools{fake.ffmpeg(), "true", nullptr}, input.string());
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(silent->codec, "");
  EXPECT_EQ(silent->pix_fmt, "");
}

// Output names made from the input's leave out what would end a name early
// or make it read otherwise than it is written.
TEST(MediaTools, OutputNamesLeaveOutControlAndBidirectionalCharacters) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("1\n");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // Just the unwanted characters go; the letters around them and the Japanese name stay. Some
  // literals are split because a hexadecimal escape takes in every hex digit that follows: without
  // the break, the letters b and c would become part of the escape before them.
  const std::pair<std::string, std::string> cases[] = {
      {"in\nput", "input"},
      {"clip\r\t", "clip"},
      {"gnp\xE2\x80\xAE.exe", "gnp.exe"},
      {"a\xE2\x80\xA8" "b\xE2\x81\xA6" "c\xc2\x9b", "abc"},
      {"日本語", "日本語"},
  };
  for (const auto& [stem, kept] : cases) {
    SCOPED_TRACE(stem);
    const fs::path input = dir.path() / "in" / (stem + ".webm");
    touch(input);
    const auto names = alpha_outputs({input.string(), out.string(), dir.path() / "cache"});
    EXPECT_EQ(names.first.filename(), kept + "_hevc.mov");
    EXPECT_EQ(names.second.filename(), kept + "_hevc_prores.mov");
    const auto cached = alpha_outputs({input.string(), std::nullopt, dir.path() / "cache"}).first.filename().string();
    // The cache name goes through the same cleaning and then adds the extension, which the names
    // in a given folder do not have.
    EXPECT_TRUE(cached.starts_with(kept + "_webm_")) << cached;
    const auto mts = convert_mts_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr}, {input.string(), out, {}},
                                       nullptr, nullptr);
    ASSERT_TRUE(mts) << mts.error();
    EXPECT_EQ(*mts, (out / (kept + "_remux.mp4")).string());
  }
}

// Only a file this user's conversion put there counts as finished: a link,
// a second name of another file, or (where the test can make one) another
// user's file at the final name is converted over.
TEST(MediaTools, AFileNotOursAtTheFinalNameIsConvertedOver) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  const fs::path input = dir.path() / "Clip.mov";
  touch(input);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path final_name = out / "Clip_hevc.mov";
  touch(dir.path() / "planted.mov", "planted");
  std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"a link", [&] { fs::create_symlink(dir.path() / "planted.mov", final_name); }},
      {"a second name", [&] { fs::create_hard_link(dir.path() / "planted.mov", final_name); }},
  };
  // Giving a file to another user needs root, so this case is added only then.
  if (::geteuid() == 0) {
    plants.emplace_back("another user's file", [&] {
      touch(final_name, "planted");
      ASSERT_EQ(::chown(final_name.c_str(), 65534, 65534), 0);
    });
  }
  int runs = 0;
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    // Clears the movie made in the round before, or the plant could not be created at that name.
    // For a link this removes the link and not its target.
    fs::remove(final_name);
    plant();
    const auto r = convert_alpha_video(tools, {input.string(), out.string(), {}}, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, final_name.string());
    // One more run per plant: without a plan the first attempt succeeds, so a count that stands
    // still would mean that the planted file was taken for a finished movie.
    EXPECT_EQ(fake.ffmpeg_calls().size(), static_cast<std::size_t>(++runs));
    // symlink_status does not follow links, so a link still lying at the final name would fail
    // here even if it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_name)));
    // The planted file shares its content with the second name. Finding it unchanged shows that
    // the final name was replaced and not written through.
    EXPECT_EQ(read_file(dir.path() / "planted.mov").value(), "planted");
  }
  // And the movie it made is found the next time.
  ASSERT_TRUE(convert_alpha_video(tools, {input.string(), out.string(), {}}, nullptr));
  // The count has not moved: the movie that replaced the last plant is accepted as finished.
  EXPECT_EQ(fake.ffmpeg_calls().size(), static_cast<std::size_t>(runs));
}

// ---- MTS conversion against the fake tools ----------------------------------

Args mts_args(const std::string& in, const Args& video, const std::string& out) {
  Args a = {"-y", "-i", "file:" + in};
  a.insert(a.end(), video.begin(), video.end());
  // "-progress pipe:1" makes ffmpeg write its progress lines to standard output, which is where
  // the conversion reads them. The two attempts differ only in the video options before this.
  for (const std::string& s : Args{"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-progress", "pipe:1",
                              "-nostats", "file:" + out})
    a.push_back(s);
  return a;
}

TEST(MediaTools, MtsConversionCopiesThenReencodesAndReportsProgress) {
  // For a duration of 10 seconds this text gives 25, then nothing for N/A, then 99 for the 20
  // seconds that lie past the end.
  const std::string progress =
      "frame=10\nout_time_us=2500000\nprogress=continue\nout_time_us=N/A\nout_time_us=20000000\nprogress=end\n";
  struct Case {
    const char* what;
    std::vector<std::string> plans;
    const char* duration;
    std::vector<double> percents;  // the events, the final 100 included
    bool ok;
  };
  // Both attempts print the same text, so a fallback starts over: the percentages drop from 99
  // back to 25. The 100 comes once, after success, and is missing when both attempts fail.
  const Case cases[] = {
      {"stream copy works", {"exit 0"}, "10.000000\n", {25, 99, 100}, true},
      {"copy fails, re-encoding works", {"exit 1", "exit 0"}, "10.0\n", {25, 99, 25, 99, 100}, true},
      {"copy killed, re-encoding works", {"signal", "exit 0"}, "10\n", {25, 99, 25, 99, 100}, true},
      {"no duration: only the final event", {"exit 0"}, "N/A\n", {100}, true},
      {"both fail", {"exit 1", "exit 1"}, "10\n", {25, 99, 25, 99}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeTools fake(dir.path() / "tools");
    fake.ffprobe_prints(c.duration);
    for (std::size_t i = 0; i < c.plans.size(); ++i) fake.ffmpeg_plan(static_cast<int>(i) + 1, c.plans[i], progress);
    const fs::path input = dir.path() / "cam" / "-00012.MTS";
    touch(input);
    std::vector<double> percents;
    Registered reg;
    auto r = convert_mts_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr},
                               MtsConversionRequest{input.string(), std::nullopt, dir.path() / "cache"},
                               [&](double p) { percents.push_back(p); }, reg.fn());

    EXPECT_EQ(fake.ffprobe_calls().at(0), (Args{"-v", "quiet", "-show_entries", "format=duration", "-of",
                                                "default=noprint_wrappers=1:nokey=1", "file:" + input.string()}));
    const auto calls = fake.ffmpeg_calls();
    ASSERT_EQ(calls.size(), c.plans.size());
    EXPECT_EQ(calls[0], mts_args(input.string(), {"-c:v", "copy"}, written_to(calls[0])));
    // The temporary file lies in the input's folder and not in the cache folder from the request,
    // because the input's path has a folder part.
    EXPECT_EQ(fs::path(written_to(calls[0])).parent_path(), input.parent_path());
    EXPECT_EQ(fs::path(written_to(calls[0])).extension(), ".mp4");
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1], mts_args(input.string(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                                                    "-pix_fmt", "yuv420p"},
                                   written_to(calls[1])));
    }
    EXPECT_EQ(percents, c.percents);
    const fs::path out = input.parent_path() / "-00012_remux.mp4";
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, out.string());
      EXPECT_EQ(read_file(out), "written by call " + std::to_string(c.plans.size()));
      EXPECT_EQ(reg.folders, std::vector<fs::path>{out});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "MTS conversion failed: ffmpeg could not remux or re-encode the file");
      EXPECT_TRUE(reg.folders.empty());
    }
    // Only the input and (on success) the movie: no partial file, no write test.
    std::vector<std::string> want = {"-00012.MTS"};
    if (c.ok) want.push_back("-00012_remux.mp4");
    // The list is sorted, and "." sorts before "_", so the input comes before the movie.
    EXPECT_EQ(files_in(input.parent_path()), want);
  }
}

TEST(MediaTools, MtsProgressArrivesWhileFfmpegStillRuns) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("8\n");
  fake.ffmpeg_plan(1, "exit 0", "out_time_us=2000000\n");
  fake.hold(1);  // ffmpeg waits until the test has seen the first event
  const fs::path input = dir.path() / "a.mts";
  touch(input);
  std::vector<double> percents;
  auto r = convert_mts_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), nullptr},
                             MtsConversionRequest{input.string(), std::nullopt, {}},
                             [&](double p) {
                               // 2000000 microseconds of 8 seconds are 25 percent. The fake ffmpeg
                               // ends only after the release below, so progress delivered after
                               // its end would leave this test waiting for ever. The final 100
                               // releases again, which changes nothing.
                               percents.push_back(p);
                               fake.release(1);
                             },
                             nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(percents, (std::vector<double>{25, 100}));
}

TEST(MediaTools, MtsOutputFolderChoiceAndAnExistingMovie) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("1\n");
  const MediaTools tools{fake.ffmpeg(), fake.ffprobe(), nullptr};
  const fs::path input = dir.path() / "cam" / "clip.m2ts";
  touch(input);

  // The order of choice is the picked folder, then the input's own, and the cache folder only for
  // an input path without a folder part.
  EXPECT_EQ(mts_output_folder({input.string(), dir.path() / "picked", "c"}), dir.path() / "picked");
  EXPECT_EQ(mts_output_folder({input.string(), std::nullopt, "c"}), dir.path() / "cam");
  EXPECT_EQ(mts_output_folder({"clip.mts", std::nullopt, "c"}), fs::path("c"));

  // A picked folder is created with its parents.
  const fs::path picked = dir.path() / "picked" / "deep";
  // Unlike the alpha conversion, which refuses a missing folder named by the page, this one
  // creates the picked folder and its parents.
  auto r = convert_mts_video(tools, {input.string(), picked, {}}, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (picked / "clip_remux.mp4").string());

  // The movie is there: returned at once, no tool runs, no progress.
  std::vector<double> percents;
  Registered reg;
  r = convert_mts_video(tools, {input.string(), picked, {}}, [&](double p) { percents.push_back(p); }, reg.fn());
  ASSERT_TRUE(r) << r.error();
  // Still the one run of the first conversion. The duration is not probed again either, so the
  // finished movie is looked for before any tool starts.
  EXPECT_EQ(fake.ffmpeg_calls().size(), 1u);
  EXPECT_EQ(fake.ffprobe_calls().size(), 1u);
  EXPECT_TRUE(percents.empty());
  EXPECT_EQ(reg.folders, std::vector<fs::path>{picked / "clip_remux.mp4"});

  // A folder that is not writable.
  reg.folders.clear();
  r = convert_mts_video(tools, {input.string(), read_only_folder(dir.path()), {}}, nullptr, reg.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "READ_ONLY");
  EXPECT_TRUE(reg.folders.empty());
  // A folder that cannot be created.
  r = convert_mts_video(tools, {input.string(), input / "sub", {}}, nullptr, nullptr);
  ASSERT_FALSE(r);
  // The input is a regular file, so nothing can be created below it. Just the beginning is
  // compared, because the rest is the system's text.
  EXPECT_TRUE(r.error().starts_with("Failed to create output directory: ")) << r.error();
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

TEST(MediaTools, QuittingEndsRunningConversionsWithoutLeavingFiles) {
  TempDir dir;
  FakeTools fake(dir.path() / "tools");
  fake.ffprobe_prints("10\n");
  fake.hold(1);  // the first ffmpeg run would wait for ever
  const fs::path input = dir.path() / "long.mts";
  touch(input);
  // The other tests pass no set of runs, so nothing could stop theirs; this one needs a set that
  // the test and the conversion share.
  MediaTools tools{fake.ffmpeg(), fake.ffprobe(), std::make_shared<MediaToolRuns>()};
  std::optional<Expected<std::string>> result;
  std::thread worker([&] {
    result = convert_mts_video(tools, MtsConversionRequest{input.string(), std::nullopt, {}}, nullptr, nullptr);
  });
  while (fake.ffmpeg_calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // By now call 1 is running and held. The stop has to reach later runs as well: call 2 is neither
  // held nor planned to fail, so the fallback would otherwise succeed and return a movie.
  tools.runs->stop();
  worker.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "MTS conversion failed: ffmpeg could not remux or re-encode the file");
  // The second attempt was ended as it started.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"long.mts", "tools"}));

  // Runs of another application (a new set of runs) start again.
  fake.release(1);
  // Stopping belongs to the set and not to the process: with a new set the same input and scripts
  // convert normally.
  auto again = convert_mts_video(MediaTools{fake.ffmpeg(), fake.ffprobe(), std::make_shared<MediaToolRuns>()},
                                 MtsConversionRequest{input.string(), std::nullopt, {}}, nullptr, nullptr);
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace zx

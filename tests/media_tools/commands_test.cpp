// The media-tool commands as the pages call them. The application finds
// ffmpeg and ffprobe beside its own executable, so these tests run a copy of
// this test program placed beside the fake tools (the "copy" below); the
// last two run the system's real ffmpeg.
#include "common/files.hpp"
#include "common/process.hpp"
#include "media_tools/fake_tools.hpp"
#include "common/tools.hpp"
#include "core/dialogs.hpp"
#include "server/states.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::TempDir;

// Both processes use these names in the copy's own folder: the fixture writes the request and
// reads the response through rig_, and the copy does the reverse through program_folder().
constexpr const char* kRequest = "child-request.json";
constexpr const char* kResponse = "child-response.json";

fs::path program_folder() { return running_executable().value().parent_path(); }

// Inside the copy: runs the request's calls through the command table with
// the dialogs answered as the request says, and writes what happened.
TEST(MediaCommandsInCopy, Run) {
  // The request file is what tells the copy from the ordinary program. In a normal run none lies
  // beside the executable and the test is skipped; a stray one there would make the test run.
  const fs::path request_path = program_folder() / kRequest;
  if (!fs::exists(request_path)) GTEST_SKIP() << "runs only in the copy of this program beside the fake tools";
  const json req = json::parse(read_file(request_path).value());

  test::TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  // Guards shown and events, which the two callbacks below fill on threads this test does not
  // choose.
  std::mutex mu;
  json shown = json::array(), events = json::array();
  dialogs.board().set_observer([&](const std::string& e, const json& p) {
    {
      std::lock_guard<std::mutex> lock(mu);
      shown.push_back({{"event", e}, {"payload", p}});
    }
    // The starting values mean a dismissed dialog or a cancelled picker. With the button "Convert"
    // the message dialog is answered with that label, index -1 and no path; with a folder the
    // picker is answered with no label, index 0 and that path. A null in the request is not a
    // string, so it leaves them unchanged.
    std::optional<std::string> label, path;
    int index = -1;
    if (e == "dialog" && req.value("button", json()).is_string()) label = req["button"].get<std::string>();
    if (e == "file-dialog" && req.value("folder", json()).is_string()) {
      path = req["folder"].get<std::string>();
      index = 0;
    }
    // Answering from another thread lets the observer return first, so nothing depends on the
    // board taking an answer from inside its own notification. The three values are copied because
    // the observer's locals are gone once it returns; dialogs is held by reference and must
    // outlive the answer.
    std::thread([&dialogs, label, index, path] { dialogs.board().answer(label, index, path); }).detach();
  });
  t.app().set_dialogs(&dialogs);
  t.app().add_event_sink([&](const std::string& e, const json& p) {
    std::lock_guard<std::mutex> lock(mu);
    if (e == "mts-progress") events.push_back(p);
  });

  json results = json::array();
  for (const auto& call : req["calls"]) {
    // Each call is answered before the next one starts, so a later call sees the files an earlier
    // one made, and results[i] belongs to calls[i].
    const auto r = t.call(call["command"], call["args"], std::chrono::seconds(60));
    results.push_back(r.ok ? json{{"ok", true}, {"value", r.value}} : json{{"ok", false}, {"error", r.error}});
  }
  // Folders get the prefix "folder " so that one can't pass for a movie: a test that expects a
  // single file path fails if the folder was opened as well.
  json allowed = json::array();
  {
    auto access = t.app().state<MediaAccessState>();
    std::lock_guard<std::mutex> lock(access->mu);
    for (const auto& f : access->files) allowed.push_back(f.string());
    for (const auto& f : access->folders) allowed.push_back("folder " + f.string());
  }
  // dialogs was declared after t and is destroyed before it, so the application has to let go of
  // it first.
  t.app().set_dialogs(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  // The parent can't know which cache folder the copy's application uses, so the path travels back
  // with the results.
  const json response = {{"results", results},
                         {"events", events},
                         {"dialogs", shown},
                         {"allowed", allowed},
                         {"cache_dir", t.app().paths().cache_dir.string()}};
  std::ofstream(program_folder() / kResponse) << response.dump();
}

// A copy of this program in a folder of its own, with the fake tools beside it.
class MediaCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rig lies beside the program because a hard link works only within one file system. The
    // process id keeps two simultaneous runs apart, and the removal below clears what an earlier
    // process with the same id left.
    rig_ = new fs::path(program_folder() / ("tools-rig-" + std::to_string(::getpid())));
    fs::remove_all(*rig_);
    fs::create_directories(*rig_);
    const fs::path self = running_executable().value();
    // A hard link where the file system allows it: the program is large.
    if (::link(self.c_str(), (*rig_ / "program").c_str()) != 0) fs::copy_file(self, *rig_ / "program");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*rig_, ec);
    delete rig_;
  }
  void SetUp() override {
    // The fake tools keep their counters, plans and recorded arguments as files in this folder, so
    // clearing it makes call numbers start at 1 again. The program itself stays, since the copy is
    // made once for the whole suite.
    for (const auto& e : fs::directory_iterator(*rig_))
      if (e.path().filename() != "program") fs::remove_all(e.path());
    fake_ = std::make_unique<FakeTools>(*rig_);
  }

  // Runs the calls in the copy; `button` answers the message dialog (none:
  // dismissed), `folder` the folder picker (none: cancelled).
  json run(const std::vector<json>& calls, std::optional<std::string> button = std::nullopt,
           std::optional<std::string> folder = std::nullopt) {
    json req = {{"calls", json(calls)}, {"button", nullptr}, {"folder", nullptr}};
    if (button) req["button"] = *button;
    if (folder) req["folder"] = *folder;
    std::ofstream(*rig_ / kRequest) << req.dump();
    // The filter keeps the copy from running the fixture's own tests, which would start further
    // copies.
    auto r = run_to_completion((*rig_ / "program").string(), {"--gtest_filter=MediaCommandsInCopy.Run"});
    // Thrown, not asserted: GoogleTest's fatal assertions need a function that returns void, and
    // it reports an exception as a failure of the running test.
    if (!r) throw std::runtime_error(r.error());
    if (!r->status.success()) throw std::runtime_error("the copy failed:\n" + r->out + r->err);
    return json::parse(read_file(*rig_ / kResponse).value());
  }

  static fs::path* rig_;
  std::unique_ptr<FakeTools> fake_;
  // Inputs and outputs live outside the rig, so a repeated SetUp() leaves them alone.
  TempDir dir_;
};
fs::path* MediaCommands::rig_ = nullptr;

// The json library turns a braced list of pairs that each start with a string into an object,
// which is why neither this return value nor the callers' arguments name a type.
json call(const char* command, json args) { return {{"command", command}, {"args", std::move(args)}}; }

TEST_F(MediaCommands, ProbeUsesTheFfprobeBesideTheProgram) {
  fake_->ffprobe_prints("codec_name=vp9\npix_fmt=yuva420p\n");
  const std::string input = (dir_.path() / "clip.webm").string();
  std::ofstream(input) << "clip";
  const json out = run({call("probe_video_info", {{"inputPath", input}})});
  // The fake ffprobe exits with 1, yet the probe succeeds because its output names a codec.
  EXPECT_EQ(out["results"][0], json::parse(R"({"ok":true,"value":{"codec":"vp9","pix_fmt":"yuva420p"}})"));
  ASSERT_EQ(fake_->ffprobe_calls().size(), 1u);
  EXPECT_EQ(fake_->ffprobe_calls()[0].back(), "file:" + input);
}

TEST_F(MediaCommands, AlphaConversionFillsTheCacheAndOpensTheMovieAloneToTheMediaRoute) {
  fake_->ffprobe_prints("vp9\n");
  fake_->ffmpeg_plan(1, "exit 1");
  fake_->ffmpeg_plan(2, "exit 0");
  const fs::path input = dir_.path() / "Logo.webm";
  std::ofstream(input) << "clip";
  // One copy runs three cases: no outputDir, a null one that must mean the same, and a folder that
  // does not exist.
  const json out = run({call("convert_alpha_video", {{"inputPath", input.string()}}),
                        call("convert_alpha_video", {{"inputPath", input.string()}, {"outputDir", nullptr}}),
                        call("convert_alpha_video",
                             {{"inputPath", input.string()}, {"outputDir", (dir_.path() / "missing").string()}})});
  const fs::path cache = fs::path(out["cache_dir"].get<std::string>()) / "alpha_cache";
  ASSERT_TRUE(out["results"][0]["ok"]) << out.dump();
  const fs::path movie = out["results"][0]["value"].get<std::string>();
  EXPECT_EQ(movie.parent_path(), cache);
  EXPECT_TRUE(movie.filename().string().ends_with("_alpha_v3_prores.mov")) << movie;
  EXPECT_EQ(out["results"][1], out["results"][0]) << "the second call reuses the movie";
  // Both runs belong to the first call: the planned failure and the ProRes attempt after it. The
  // reused movie and the refused folder start no program.
  EXPECT_EQ(fake_->ffmpeg_calls().size(), 2u);
  EXPECT_EQ(out["results"][2], json::parse(R"({"ok":false,"error":"READ_ONLY"})"));
  // Two calls returned this movie, yet it is listed once and its folder is not. The expected path
  // is resolved first because the temporary folder may itself be reached through a link.
  EXPECT_EQ(out["allowed"], json::array({fs::weakly_canonical(movie).string()}));
}

TEST_F(MediaCommands, MtsConversionAsksThenConvertsWithProgressEvents) {
  // With the probed duration of 10 seconds, 2500000 microseconds give 25 percent, N/A gives no
  // event, and 30 seconds would be 300 percent but are held at 99. The closing 100 in the expected
  // events is not in this text: it comes from the finished conversion.
  const std::string progress = "out_time_us=2500000\nout_time_us=N/A\nout_time_us=30000000\nprogress=end\n";
  const fs::path input = dir_.path() / "cam" / "00001.MTS";
  fs::create_directories(input.parent_path());
  std::ofstream(input) << "mts";
  const fs::path picked = dir_.path() / "picked";
  const std::string message =
      "\"00001.MTS\" is an MTS/M2TS file and cannot be played as-is.\nConvert it to MP4?\n(The video stream is "
      "copied as-is, so this usually takes a few seconds to under a minute.)";

  struct Case {
    const char* what;
    std::optional<std::string> button;
    std::optional<std::string> folder;
    json result;
    std::size_t ffmpeg_runs;
    json events;
    std::optional<fs::path> allowed;
  };
  // The declined cases expect no ffmpeg run and no picker. The last case needs a folder where the
  // copy can't create files, and root can write to nearly every ordinary one, so the choice
  // depends on the user.
  const std::vector<Case> cases = {
      {"cancelled", "Cancel", std::nullopt, {{"ok", false}, {"error", "USER_DECLINED"}}, 0, json::array(),
       std::nullopt},
      {"dismissed", std::nullopt, std::nullopt, {{"ok", false}, {"error", "USER_DECLINED"}}, 0, json::array(),
       std::nullopt},
      {"into the picked folder", "Convert", picked.string(),
       {{"ok", true}, {"value", (picked / "00001_remux.mp4").string()}}, 1,
       json::parse(R"([{"idx":7,"percent":25.0},{"idx":7,"percent":99.0},{"idx":7,"percent":100.0}])"),
       picked / "00001_remux.mp4"},
      {"no folder picked: beside the input", "Convert", std::nullopt,
       {{"ok", true}, {"value", (input.parent_path() / "00001_remux.mp4").string()}}, 1,
       json::parse(R"([{"idx":7,"percent":25.0},{"idx":7,"percent":99.0},{"idx":7,"percent":100.0}])"),
       input.parent_path() / "00001_remux.mp4"},
      {"a read-only folder", "Convert", ::geteuid() == 0 ? "/sys/kernel" : "/proc/self",
       {{"ok", false}, {"error", "READ_ONLY"}}, 0, json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called again by hand because the fixture runs it once per test, while every case here plans
    // and counts from ffmpeg call 1.
    SetUp();
    // A movie already at its final name would be returned without running ffmpeg, so both possible
    // outputs go before each case. With picked gone, the conversion also has to create that folder
    // itself.
    fs::remove_all(picked);
    fs::remove(input.parent_path() / "00001_remux.mp4");
    fake_->ffprobe_prints("10.0\n");
    fake_->ffmpeg_plan(1, "exit 0", progress);
    const json out = run({call("convert_mts_video", {{"inputPath", input.string()}, {"idx", 7}})}, c.button, c.folder);
    EXPECT_EQ(out["results"][0], c.result);
    EXPECT_EQ(fake_->ffmpeg_calls().size(), c.ffmpeg_runs);
    EXPECT_EQ(out["events"], c.events);
    EXPECT_EQ(out["allowed"], c.allowed ? json::array({c.allowed->string()}) : json::array());
    ASSERT_GE(out["dialogs"].size(), 1u);
    EXPECT_EQ(out["dialogs"][0]["payload"]["title"], "Convert MTS to MP4");
    EXPECT_EQ(out["dialogs"][0]["payload"]["message"], message);
    EXPECT_EQ(out["dialogs"][0]["payload"]["buttons"], json::array({"Convert", "Cancel"}));
    // An empty button compares unequal to the text, so the dismissed case takes the else branch
    // with the cancelled one: the picker opens only after "Convert".
    if (c.button == "Convert") {
      ASSERT_EQ(out["dialogs"].size(), 2u);
      EXPECT_EQ(out["dialogs"][1]["event"], "file-dialog");
      EXPECT_EQ(out["dialogs"][1]["payload"]["folder"], true);
    } else {
      EXPECT_EQ(out["dialogs"].size(), 1u);
    }
  }
}

// ---- busy background workers -----------------------------------------------

// Runs `done` on this thread (the main thread's stand-in) until it holds;
// false after `limit`.
bool serve_until(test::TestApp& t, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before any work is served, so one that already holds returns at once.
  // It is called again on every round, which lets a caller put a repeated action into it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    t.main().run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Media tool calls wait on programs and on the operator: a named pipe or a
// device is refused at once, and calls that do wait (questions left open)
// never take every background worker, so an import still answers.
TEST(MediaCommandsBusy, ToolCallsLeaveAWorkerForAnImport) {
  test::TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  std::atomic<int> asked{0};
  dialogs.board().set_observer([&](const std::string&, const json&) { ++asked; });
  t.app().set_dialogs(&dialogs);
  std::mutex mu;
  std::vector<CommandResult> answers;
  // However the test ends, questions still open end with the loop and the
  // workers are joined before what they answer into goes.
  struct Ending {
    test::TestApp& t;
    // The order matters: a worker still waiting on an open question could not be joined, so the
    // questions are ended first. This object is declared after dialogs, mu and answers and is
    // therefore destroyed while they still exist.
    ~Ending() {
      t.main().close_answers();
      t.app().shutdown();
    }
  } ending{t};
  TempDir dir;
  const fs::path fifo = dir.path() / "clip.mts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path() / "link.mov");
  // Nobody ever writes to the pipe, so a call that waited for its content would not come back. The
  // link shows that the check looks at the target, not at the link.
  for (const fs::path& p : {fifo, fs::path("/dev/zero"), dir.path() / "link.mov"}) {
    for (const char* command : {"probe_video_info", "convert_alpha_video"}) {
      const auto r = t.call(command, {{"inputPath", p.string()}});
      EXPECT_TRUE(r.error.starts_with("Not a regular file: ")) << command << " " << p << ": " << r.error;
    }
    EXPECT_TRUE(t.call("convert_mts_video", {{"inputPath", p.string()}, {"idx", 1}}).error.starts_with(
        "Not a regular file: "));
  }
  EXPECT_EQ(asked, 0) << "nobody is asked to convert what cannot be read";

  // As many questions as there are background workers, none answered.
  const fs::path clip = dir.path() / "00001.MTS";
  std::ofstream(clip) << "mts";
  const std::size_t workers = t.app().background_thread_count();
  // With one worker the test would wait for zero questions and prove nothing. With four, three
  // questions open and the fourth conversion waits in line.
  ASSERT_GE(workers, 2u);
  for (std::size_t i = 0; i < workers; ++i) {
    PageCall c;
    c.name = "convert_mts_video";
    c.args = {{"inputPath", clip.string()}, {"idx", i}};
    // These calls go straight to the dispatcher with a reply of their own, because t.call() would
    // wait for an answer that is meant to stay out.
    c.reply = Reply([&](const CommandResult& r) {
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(r);
    });
    t.dispatcher().handle(std::move(c));
  }
  ASSERT_TRUE(serve_until(t, [&] { return asked >= static_cast<int>(workers - 1); }));

  const fs::path sheet = dir.path() / "tiny.xlsx";
  // The text has 14 characters and is no workbook: the command hands back the bytes, one array
  // element for each, hence the size of 14 below.
  ASSERT_TRUE(write_file_atomic(sheet, "fourteen bytes").ok());
  const auto imported = t.call("read_excel_path", {{"path", sheet.string()}});
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value.size(), 14u);
  EXPECT_EQ(asked, static_cast<int>(workers - 1)) << "the last question waits in line";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(answers.empty());
  }

  // Dismissed, each declines; the one in line then asks too.
  ASSERT_TRUE(serve_until(t, [&] {
    // Dismissing once would not be enough: the conversion waiting in line asks its question only
    // after an earlier one has ended, so each round dismisses whatever is open by then.
    dialogs.board().dismiss_all();
    std::lock_guard<std::mutex> lock(mu);
    return answers.size() == workers;
  }));
  EXPECT_EQ(asked, static_cast<int>(workers));
  for (const auto& a : answers) EXPECT_EQ(a.error, "USER_DECLINED");
  t.app().set_dialogs(nullptr);
}

// ---- the real ffmpeg --------------------------------------------------------

// Makes a clip with ffmpeg's own test sources; false when this ffmpeg lacks
// what is needed.
bool make_clip(const std::vector<std::string>& args) {
  auto r = run_to_completion("ffmpeg", args);
  return r && r->status.success();
}

TEST(MediaCommandsRealFfmpeg, ATransparentWebmBecomesAMovThatKeepsItsAlpha) {
  TempDir dir;
  const fs::path webm = dir.path() / "-logo.webm";  // a name that would be an option without "file:"
  // Half-transparent red, VP9 with its alpha channel.
  ASSERT_TRUE(make_clip({"-v", "error", "-f", "lavfi", "-i", "color=c=red@0.5:s=64x48:r=10:d=1,format=yuva420p",
                         "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0", "file:" + webm.string()}));
  test::TestApp t;
  auto r = t.call("convert_alpha_video", {{"inputPath", webm.string()}}, std::chrono::seconds(120));
  ASSERT_TRUE(r.ok) << r.error;
  const fs::path movie = r.value.get<std::string>();
  EXPECT_EQ(movie.parent_path(), t.app().paths().cache_dir / "alpha_cache");

  // ProRes 4444 with an alpha channel. (The encoder is given yuva444p10le;
  // FFmpeg's ProRes decoder, which ffprobe reports, decodes every 4444
  // stream at 12 bits.)
  auto probe = run_to_completion("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_name,profile,codec_tag_string,pix_fmt", "-of",
                                             "default=noprint_wrappers=1", "file:" + movie.string()});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->out, "codec_name=prores\nprofile=4444\ncodec_tag_string=ap4h\npix_fmt=yuva444p12le\n");
  // The alpha survived the decoder: the first frame's alpha plane is about half.
  auto alpha = run_to_completion("ffmpeg", {"-v", "error", "-i", "file:" + movie.string(), "-frames:v", "1", "-vf",
                                            "alphaextract,format=gray", "-f", "rawvideo", "-"});
  ASSERT_TRUE(alpha && alpha->status.success());
  ASSERT_EQ(alpha->out.size(), 64u * 48);
  // Row 24, column 32 of a 64 by 48 picture with one byte per pixel is byte 24 * 64 + 32 = 1568.
  // The cast matters where char is signed: 128 would otherwise read as -128.
  const int centre = static_cast<std::uint8_t>(alpha->out[24 * 64 + 32]);
  // An opacity of 0.5 is about 127.5 of 255; the margin allows for rounding and the lossy
  // encoders.
  EXPECT_NEAR(centre, 128, 4);

  // And the page can ask for the probe of the result.
  auto info = t.call("probe_video_info", {{"inputPath", movie.string()}});
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value, json::parse(R"({"codec":"prores","pix_fmt":"yuva444p12le"})"));
}

TEST(MediaCommandsRealFfmpeg, ACamcorderStreamIsRemuxedToMp4) {
  TempDir dir;
  const fs::path mts = dir.path() / "00002.MTS";
  // The sound is mp2 on purpose, so that aac in the result can only come from re-encoding it.
  ASSERT_TRUE(make_clip({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x90:r=25:d=2", "-f", "lavfi", "-i",
                         "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "mp2", "-f", "mpegts",
                         "file:" + mts.string()}));
  test::TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  // The message dialog gets "Convert" and the folder picker is dismissed, which is why the movie
  // is expected beside the input.
  dialogs.board().set_observer([&](const std::string& e, const json&) {
    std::thread([&dialogs, e] {
      dialogs.board().answer(e == "dialog" ? std::optional<std::string>("Convert") : std::nullopt, -1, std::nullopt);
    }).detach();
  });
  t.app().set_dialogs(&dialogs);
  std::mutex mu;
  std::vector<double> percents;
  t.app().add_event_sink([&](const std::string& e, const json& p) {
    std::lock_guard<std::mutex> lock(mu);
    if (e == "mts-progress") percents.push_back(p["percent"].get<double>());
  });
  auto r = t.call("convert_mts_video", {{"inputPath", mts.string()}, {"idx", 3}}, std::chrono::seconds(120));
  t.app().set_dialogs(nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (dir.path() / "00002_remux.mp4").string());
  auto probe = run_to_completion("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                             "default=noprint_wrappers=1:nokey=1", "file:" + r.value.get<std::string>()});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->out, "h264\naac\n");  // the video copied, the sound re-encoded
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100.0);
  // The loop leaves out the last entry, the final 100; everything before it must stay at or below
  // the cap of 99.
  for (std::size_t i = 0; i + 1 < percents.size(); ++i) EXPECT_LE(percents[i], 99.0);
}

}  // namespace
}  // namespace zx

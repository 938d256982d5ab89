// The recording and streaming commands through the real command table, fed
// by a synthetic shared capture, against files and a private nginx ingest.
#include "media/capture.hpp"
#include "media/fakes.hpp"
#include "media/output_states.hpp"
#include "media/recording_commands.hpp"
#include "media/states.hpp"
#include "support/fake_windows.hpp"
#include "support/media_util.hpp"
#include "support/synthetic_capture.hpp"
#include "support/test_app.hpp"

#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zx {
namespace {

using namespace std::chrono;
using test::SyntheticCapture;
using media::AudioChunkPtr;
using media::CapturedFramePtr;

// Keeps the application's events, name with payload, in order of arrival. The lock lets the sink
// append from another thread while a test is polling the list.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  explicit Events(App& app) {
    app.add_event_sink([this](const std::string& e, const json& p) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(e, p);
    });
  }
  // Copies the matching payloads under the lock, so a caller can walk the result while new events
  // come in. The order of arrival is kept: `[0]` is the first event of that name and `back()` the
  // latest. A name that was not seen gives an empty vector.
  std::vector<json> named(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<json> out;
    for (auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
};

// Arguments a recording start accepts as they are; tests spoil one key at a time to provoke one
// refusal. The codec key is left out altogether unless given, so the command's own default
// applies.
json rec_args(const std::filesystem::path& p, std::optional<std::string> codec = std::nullopt) {
  json a = {{"outputPath", p.string()}, {"width", 640}, {"height", 360}, {"fps", 30},
            {"videoBitrate", 2000000}, {"audioBitrate", 128000}};
  if (codec) a["codec"] = *codec;
  return a;
}

// Waits on the real steady clock, whatever clock the application was given. The deadline itself
// ends the poll: the poll's limit lies a second later, so a wait of 1200 ms has a limit of 2200 ms
// and does not run into it.
void wait_real(milliseconds ms) {
  const auto until = steady_clock::now() + ms;
  test::poll_until([&] { return steady_clock::now() >= until; }, static_cast<int>(ms.count()) + 1000);
}

// The receiver window and displays as the capture side sees them.
struct FakeReceiverHost : ReceiverCaptureHost {
  // A full-screen window of 1920 x 1200 at x = 1920 with a scale of 1. The setters do nothing, so
  // what the capture side reads back stays the same whatever a start asks of the window.
  struct Win : ReceiverWindowOps {
    bool fullscreen = true;
    std::optional<bool> is_fullscreen() override { return fullscreen; }
    std::optional<double> scale_factor() override { return 1.0; }
    std::optional<std::pair<int, int>> inner_position() override { return std::make_pair(1920, 0); }
    std::optional<std::pair<int, int>> inner_size() override { return std::make_pair(1920, 1200); }
    void set_fullscreen(bool) override {}
    void set_position(double, double) override {}
    void set_size(double, double) override {}
    void unminimize() override {}
    void show() override {}
    bool eval(const std::string&) override { return false; }
  };
  // Filled in by the test before the host is handed to `set_platform`. The ids must match the ones
  // `two_displays` gives its displays, 1 for the primary and 2 for the secondary.
  std::vector<CaptureDisplay> list;
  std::uint32_t receiver_id = 0;
  // Makes a new window for each call, so no state carries over from one caller to the next.
  std::shared_ptr<ReceiverWindowOps> receiver_window() override { return std::make_shared<Win>(); }
  std::optional<std::vector<CaptureDisplay>> displays() override { return list; }
  // With no menu bar height, a crop in these tests follows from the display and window sizes
  // alone.
  double menubar_height_for_display(std::uint32_t) override { return 0; }
  std::uint32_t receiver_display_id() override { return receiver_id; }
};

// Fixture with a test application whose media platform is fake. The members are built in the order
// t, synthetic_, cap, ev, which matters: `cap` refers to the object `synthetic_` owns, `ev`
// registers with `t`, and the constructor body needs both the application and the capture.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { set_platform(); }
  // Replaces the whole platform at once. The same synthetic capture goes in each time, so `cap`
  // still sees the subscriptions after a test has changed the engine or the receiver host. Leaving
  // out the engine gives a working fake; passing nullptr means there is no engine at all.
  void set_platform(std::shared_ptr<CaptureEngine> engine = std::make_shared<test::FakeEngine>(),
                    std::shared_ptr<ReceiverCaptureHost> receiver = nullptr) {
    t.app().state<SharedCaptureState>()->set_platform(
        MediaPlatform{std::move(engine), nullptr, std::move(receiver), synthetic_});
  }
  // A primary display and a secondary one of `w` x `h` points to its right,
  // and the receiver window (`rw` x `rh` points) on the primary.
  std::shared_ptr<test::FakeWindows> two_displays(std::uint32_t w, std::uint32_t h, double rw = 800, double rh = 600) {
    auto wins = std::make_shared<test::FakeWindows>();
    // The primary spans x = 0 to 1920, so the secondary one begins exactly at its right edge.
    wins->set_displays({test::display(1, 0, 0, 1920, 1080, true), test::display(2, 1920, 0, w, h, false)});
    test::FakeWindow r;
    r.title = "Zemlox-QTV Receiver";
    r.width = rw;
    r.height = rh;
    // "receiver" is the label tests use to reach this window again, through `at` and `log_of`, and
    // the prefix of the operations they make fail.
    wins->add("receiver", r);
    // The windows stay installed in the application until a test calls `set_windows(nullptr)`;
    // tests that install them do so at their end.
    test::install(t.app(), wins);
    return wins;
  }
  test::TestApp t;
  // Held by the shared capture state too: the application may still give a
  // subscription back while it shuts down.
  std::shared_ptr<SyntheticCapture> synthetic_ = std::make_shared<SyntheticCapture>();
  SyntheticCapture& cap = *synthetic_;
  Events ev{t.app()};
};

// Follows one recording through its life and checks that what the start takes (subscription,
// activity count, mixer) is given back by the stop.
TEST_F(CommandsTest, RecordingStartsRecordsAndStops) {
  // The count is compared with its value at the start of the test, not with zero, so activity
  // already counted by then does not matter.
  const int base = background_activity_count();
  const auto path = t.root() / "show.mp4";
  auto r = t.call("start_pipeline_recording", rec_args(path), seconds(20));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(t.call("get_recording_active").value, true);
  EXPECT_EQ(cap.subscribers(), 1);
  EXPECT_EQ(cap.last_params().fps, 30u);
  EXPECT_TRUE(cap.last_params().use_audio_input);
  EXPECT_EQ(background_activity_count(), base + 1);
  {
    // The block ends the lock before the next command, which may want the mixer slot itself.
    auto mixer = t.app().state<AudioMixerState>();
    std::lock_guard<std::mutex> lock(mixer->slot->mu);
    EXPECT_TRUE(mixer->slot->mixer);  // the first subscriber's mixer is stored
  }
  // A different file is asked for, so the refusal can come only from the running recording and not
  // from a clash of paths.
  auto again = t.call("start_pipeline_recording", rec_args(t.root() / "other.mp4"), seconds(20));
  EXPECT_EQ(again.error, "Already recording. Stop the current recording first.");
  // Long enough for the finished file to pass the check for more than one second of video below.
  wait_real(milliseconds(1200));
  auto s = t.call("stop_pipeline_recording", json::object(), seconds(40));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(cap.subscribers(), 0);
  EXPECT_EQ(background_activity_count(), base);
  EXPECT_EQ(t.call("get_recording_active").value, false);
  EXPECT_TRUE(t.call("stop_pipeline_recording").ok);  // stopping again changes nothing
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  auto v = test::probe_stream(*probe, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 640);
  // ffprobe gives durations as text, hence the conversion.
  EXPECT_GT(std::stod(v["duration"].get<std::string>()), 1.0);
  EXPECT_TRUE(ev.named("pipeline_error").empty());
  {
    auto mixer = t.app().state<AudioMixerState>();
    std::lock_guard<std::mutex> lock(mixer->slot->mu);
    EXPECT_FALSE(mixer->slot->mixer);  // the capture stopped: its mixer went too
  }
}

// The codec name is compared with its case: "hevc" gives HEVC, while "HEVC" is not recognised and
// the recording is made in H.264 without an error.
TEST_F(CommandsTest, CodecHevcExactlyRecordsHevc) {
  struct Case {
    std::string codec, expect;
  } cases[] = {{"hevc", "hevc"}, {"HEVC", "h264"}};
  for (const auto& c : cases) {
    // The codec is part of the file name, so each case probes its own recording.
    const auto path = t.root() / (c.codec + ".mp4");
    auto r = t.call("start_pipeline_recording", rec_args(path, c.codec), seconds(20));
    ASSERT_TRUE(r.ok) << r.error;
    wait_real(milliseconds(400));
    ASSERT_TRUE(t.call("stop_pipeline_recording", json::object(), seconds(40)).ok);
    auto probe = test::ffprobe(path, false);
    ASSERT_TRUE(probe) << c.codec;
    EXPECT_EQ(test::probe_stream(*probe, "video")["codec_name"], c.expect) << c.codec;
  }
}

// Checks the texts of refused starts: first the path, then the frame rate and picture size, and
// last the capture. The arguments of each case are valid but for the one thing under test.
TEST_F(CommandsTest, RecordingStartErrors) {
  const auto root = t.root().string();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {rec_args(""), "Save path is invalid: "},
      {rec_args("/"), "Save path is invalid: /"},
      {rec_args(root + "/no/such/x.mp4"), "Recording directory does not exist: " + root + "/no/such"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call("start_pipeline_recording", c.args).error, c.error) << c.args.dump();
  auto zero_fps = rec_args(t.root() / "z.mp4");
  zero_fps["fps"] = 0;
  // `rfind(text, 0)` can match only at position 0, so this asks whether the error begins with the
  // text. What follows it, such as the allowed range, is left open.
  EXPECT_EQ(t.call("start_pipeline_recording", zero_fps).error.rfind("Invalid frame rate: 0", 0), 0u);
  auto zero_size = rec_args(t.root() / "z.mp4");
  zero_size["width"] = 0;
  // The height is the 360 from `rec_args`, so the text shows both sides even though just the width
  // is wrong.
  EXPECT_EQ(t.call("start_pipeline_recording", zero_size).error.rfind("Invalid picture size: 0x360", 0), 0u);
  // A failing subscription is answered with its text; nothing is held.
  cap.fail_next(true);
  // The arguments are valid here, so the start gets past its own checks and as far as the
  // subscription.
  EXPECT_EQ(t.call("start_pipeline_recording", rec_args(t.root() / "z.mp4")).error, "Audio capture failed: no device");
  cap.fail_next(false);
  EXPECT_EQ(cap.subscribers(), 0);
  EXPECT_TRUE(t.app().state<PipelineState>()->idle());
}

// Bad addresses, keys, file names, bit rates and picture sizes are refused
// by every output's start itself, with a text that names what is wrong: no
// event, nothing subscribed, held or written.
TEST_F(CommandsTest, BadAddressesKeysAndPathsAreRefusedBeforeAnythingStarts) {
  // The default bit rate is within range, so a case that gives just an address and a key can fail
  // on nothing else.
  const auto stream = [](const std::string& url, const std::string& key, std::uint64_t bitrate = 2000000) {
    return json{{"rtmpUrl", url}, {"streamKey", key}, {"videoBitrate", bitrate}};
  };
  // Every file a start is given lies here: none may appear.
  const auto out = t.root() / "out";
  // The folder must exist beforehand: otherwise a recording could be refused for its missing
  // directory instead of for the value under test.
  std::filesystem::create_directories(out);
  // Takes valid arguments for a file in `out` and overwrites at most one key, for example
  // "videoBitrate" with 0. Without a key just the name varies.
  const auto rec = [&out](const std::string& name, const char* key = nullptr, json value = nullptr) {
    json a = rec_args(out / name);
    if (key) a[key] = value;
    return a;
  };
  const auto file = [&out](const char* key, const std::string& name) { return json{{key, (out / name).string()}}; };
  const std::string live = "rtmp://127.0.0.1/live";
  // Each row gives a command, its arguments and the whole error text. Limits are tried just
  // outside: 8193 for a width of at most 8192, 100000001 for a bit rate of at most 100000000.
  // Control characters beyond ASCII are written as UTF-8 bytes, so C2 85 is U+0085 and E2 80 AE is
  // U+202E. One literal is split before "b.webm" because a hex escape would otherwise take the b
  // as another digit.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"start_pipeline_recording", rec("a\nb.mp4"), "Save path contains a control character (line break, U+000A)"},
      {"start_pipeline_recording", rec("a\tb.mp4"), "Save path contains a control character (tab, U+0009)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o\r.mov").string()}, {"maxDurationSecs", 10}},
       "Save path contains a control character (carriage return, U+000D)"},
      {"capture_overlay_png_snapshot", file("outputPath", "s\x7f.png"), "Save path contains a control character (U+007F)"},
      {"start_recording", file("path", "chunk\xc2\x85.webm"), "Save path contains a control character (U+0085)"},
      {"start_pipeline_recording", rec("gnp\xE2\x80\xAE.mp4"),
       "Save path contains a control character (bidirectional control, U+202E)"},
      {"start_recording", file("path", "a\xE2\x80\xA8" "b.webm"),
       "Save path contains a control character (line separator, U+2028)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o.mov").string()}, {"maxDurationSecs", -1}},
       "Maximum duration -1 is out of range (1 to 86400 s)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o.mov").string()}, {"maxDurationSecs", 0}},
       "Maximum duration 0 is out of range (1 to 86400 s)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o.mov").string()}, {"maxDurationSecs", 0.5}},
       "Maximum duration 0.5 is out of range (1 to 86400 s)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o.mov").string()}, {"maxDurationSecs", 86400.5}},
       "Maximum duration 86400.5 is out of range (1 to 86400 s)"},
      {"start_overlay_recording", json{{"outputPath", (out / "o.mov").string()}, {"maxDurationSecs", 1e308}},
       "Maximum duration 1e+308 is out of range (1 to 86400 s)"},
      {"convert_alpha_video", json{{"inputPath", (out / "in.mov").string()}, {"outputDir", (out / "d\x1b").string()}},
       "Output folder contains a control character (U+001B)"},
      {"start_pipeline_recording", rec("r.mp4", "videoBitrate", 0),
       "Video bit rate 0 is out of range (100000 to 100000000 bit/s)"},
      {"start_pipeline_recording", rec("r.mp4", "videoBitrate", std::uint64_t{1} << 63),
       "Video bit rate 9223372036854775808 is out of range (100000 to 100000000 bit/s)"},
      {"start_pipeline_recording", rec("r.mp4", "audioBitrate", 0), "Audio bit rate 0 is out of range (32000 to 576000 bit/s)"},
      {"start_pipeline_recording", rec("r.mp4", "audioBitrate", 1000000),
       "Audio bit rate 1000000 is out of range (32000 to 576000 bit/s)"},
      {"start_ffmpeg_streaming", stream(live, "k", 0), "Video bit rate 0 is out of range (100000 to 100000000 bit/s)"},
      {"start_ffmpeg_streaming", stream(live, "k", 100000001),
       "Video bit rate 100000001 is out of range (100000 to 100000000 bit/s)"},
      {"start_pipeline_recording", rec("r.mp4", "width", 8193), "Invalid picture size: 8193x360 (even, 2 to 8192)"},
      {"test_rtmp_connection", json{{"rtmpUrl", live + "\n"}},
       "Stream address contains a control character (line break, U+000A)"},
      {"start_ffmpeg_streaming", stream(live, "a\nb c"), "Stream key contains a control character (line break, U+000A)"},
      {"start_ffmpeg_streaming", stream(live, "key\x7f"), "Stream key contains a control character (U+007F)"},
      {"start_ffmpeg_streaming", stream(live, "key\xc2\x85"), "Stream key contains a control character (U+0085)"},
      {"start_ffmpeg_streaming", stream(live + "\r", "k"),
       "Stream address contains a control character (carriage return, U+000D)"},
      {"start_ffmpeg_streaming", stream("", "k"), "Stream address is empty"},
      {"start_ffmpeg_streaming", stream("http://127.0.0.1/live", "k"), "Only rtmp:// and rtmps:// stream URLs are accepted"},
      {"start_ffmpeg_streaming", stream("rtmp://[::1", "k"), "Stream address has an unclosed '[' in its host"},
      {"start_ffmpeg_streaming", stream("rtmp://[nope]/live", "k"), "Stream address host [nope] is no IPv6 address"},
      {"start_ffmpeg_streaming", stream("rtmps:///live", "k"), "Stream address has no host"},
      {"start_ffmpeg_streaming", stream("rtmp://my host/live", "k"),
       "Stream address host \"my host\" has characters a host name cannot have"},
      {"start_ffmpeg_streaming", stream("rtmp://host:99999/x", "k"), "Stream address port 99999 is out of range (1 to 65535)"},
      {"start_ffmpeg_streaming", stream("rtmp://host:0/x", "k"), "Stream address port 0 is out of range (1 to 65535)"},
      {"start_ffmpeg_streaming", stream("rtmp://host:19x5/x", "k"), "Stream address port \"19x5\" is not a number"},
      {"start_ffmpeg_streaming", stream("rtmp://host:/x", "k"), "Stream address has ':' but no port number after its host"},
      {"start_pipeline_recording", rec_args("bare.mp4"), "Save path is not absolute: bare.mp4"},
      {"start_pipeline_recording", rec_args("videos/x.mp4"), "Save path is not absolute: videos/x.mp4"},
      {"start_pipeline_recording", rec_args("rtmp://127.0.0.1/live/k"), "Save path is not absolute: rtmp://127.0.0.1/live/k"},
  };
  for (const auto& c : cases) {
    // The arguments are printed on a mismatch, since many rows share a command.
    EXPECT_EQ(t.call(c.command, c.args).error, c.error) << c.args.dump();
  }
  // A picture size whose encoder would take more memory than a recording
  // may is refused whatever the frame rate (the encoder's memory does not
  // follow it).
  for (const int fps : {30, 120}) {
    json big = rec("big.mp4", "fps", fps);
    // 8192 is the largest side the size check allows, so this picture passes that check and is
    // refused for its memory alone.
    big["width"] = big["height"] = 8192;
    const std::string error = t.call("start_pipeline_recording", big).error;
    // The amount of memory between the two texts is not checked, so the estimate may change
    // without breaking the test; the limit of 2.0 GiB is fixed here.
    EXPECT_EQ(error.rfind("Picture size 8192x8192 needs about ", 0), 0u) << error;
    EXPECT_NE(error.find(" of memory to encode; a recording may take at most 2.0 GiB"), std::string::npos) << error;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out)) << "a refused start wrote a file";
  EXPECT_TRUE(ev.named("pipeline_error").empty());
  EXPECT_EQ(cap.subscribers(), 0);
  // Checked once after all the refusals: a start that left a pipeline behind in either state would
  // show here.
  EXPECT_TRUE(t.app().state<PipelineState>()->empty());
  EXPECT_TRUE(t.app().state<StreamingState>()->empty());
  EXPECT_EQ(t.call("get_recording_active").value, false);
  EXPECT_EQ(t.call("get_pipeline_active").value, false);
  // Well-formed addresses pass: a port in range, IPv6, a user before the host.
  for (const std::string ok : {"rtmp://127.0.0.1:1935/live", "rtmps://a.b-c_d.example/app", "rtmp://[::1]:1935/live",
                               "rtmp://user:pw@ingest.example/live", "rtmp://host"}) {
    // Asks the address check directly instead of starting a stream, so no connection to these
    // hosts is tried. No value means that nothing is wrong with the address.
    EXPECT_EQ(stream_address_problem(ok), std::nullopt) << ok;
  }
}

// A recording whose file is taken away while it runs ends at once and says
// so: what can be kept is kept, and a file that now stands at the path is
// someone else's and is not touched.
TEST_F(CommandsTest, ARecordingWhoseFileIsTakenAwayEndsAndSaysSo) {
  namespace fs = std::filesystem;
  // Two flags describe three cases: `moved` renames the file, `replaced` puts another in its
  // place, and neither means the whole folder is deleted.
  const struct {
    const char* what;
    bool moved;
    bool replaced;
  } cases[] = {{"folder removed", false, false}, {"file moved", true, false}, {"file replaced", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = t.root() / c.what;
    fs::create_directories(dir);
    const fs::path file = dir / "show.mp4";
    // Lies outside the case's own folder but under the same root, so the move is a plain rename
    // and the recording's open file stays the same one.
    const fs::path moved = t.root() / (std::string(c.what) + " kept.mp4");
    // Events pile up over the three cases, so each waits for the count to grow beyond what it was.
    // Waiting for any error at all would be met by the case before.
    const std::size_t errors_before = ev.named("pipeline_error").size();
    ASSERT_TRUE(t.call("start_pipeline_recording", rec_args(file), seconds(20)).ok);
    wait_real(milliseconds(2500));  // a whole fragment (two seconds) is on the disk
    if (c.moved) {
      fs::rename(file, moved);
    } else if (c.replaced) {
      // Removing first matters: opening the existing file for writing would empty the recording's
      // own file instead of putting a different one at its path.
      fs::remove(file);
      // The temporary stream is closed at the end of the statement, so the text is in the file
      // before the test goes on.
      std::ofstream(file) << "someone else's";
    } else {
      fs::remove_all(dir);
    }
    ASSERT_TRUE(test::poll_until([&] { return ev.named("pipeline_error").size() > errors_before; }, 20000));
    // The latest error belongs to this case; earlier ones are still in the list.
    const json err = ev.named("pipeline_error").back();
    // Only a file that still exists under another name can be kept, so just the moved case names a
    // second path. The other two share one text, whether or not something now stands at the old
    // path.
    const std::string expected =
        c.moved ? "Recording stopped unexpectedly: the recording file was removed from " + file.string() +
                      " (what was recorded is kept at " + moved.string() + ")"
                : "Recording stopped unexpectedly: the recording file was removed (" + file.string() + ")";
    // Compares the whole payload, so an additional key would fail the test as well.
    EXPECT_EQ(err, (json{{"kind", "rec"}, {"message", expected}}));
    EXPECT_EQ(t.call("get_recording_active").value, false);
    // The stop does not answer "saved".
    EXPECT_EQ(t.call("stop_pipeline_recording", json::object(), seconds(40)).error, expected);
    EXPECT_EQ(cap.subscribers(), 0);
    if (c.moved) {
      // Finished where it now is: a normal MP4 with what was recorded.
      auto probe = test::ffprobe(moved);
      ASSERT_TRUE(probe);
      // What was recorded before the move (its first pictures come late on a busy machine).
      EXPECT_GT(std::stod(test::probe_stream(*probe, "video")["duration"].get<std::string>()), 1.0);
      const auto bytes = test::read_bytes(moved);
      // "moov" is the index of an MP4 and "mdat" its media data: the index in front, and no "moof"
      // (the header of a fragment), means the fragments written while recording were turned into
      // an ordinary file.
      EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
      EXPECT_EQ(bytes.find("moof"), std::string::npos);
    }
    // Neither ending the recording nor the later stop may have written to the newcomer.
    if (c.replaced) { EXPECT_EQ(test::read_bytes(file), "someone else's"); }
  }
}

// On a fresh machine the videos folder (the default recording folder) may
// not exist: the first recording there makes it. No other missing folder is.
TEST_F(CommandsTest, TheDefaultVideosFolderIsMadeOnFirstUse) {
  // A private configuration folder with its own user-dirs.dirs makes the test independent of the
  // videos folder of whoever runs it. The folder named there is deliberately not created.
  const auto cfg = t.root() / "config";
  std::filesystem::create_directories(cfg);
  const auto videos = t.root() / "My Videos";
  {
    // The block closes the stream, so the whole file is written before the application reads it.
    std::ofstream dirs(cfg / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"" << videos.string() << "\"\n";
  }
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointer from `getenv` may no longer be valid after `setenv`
  // changes the variable.
  const std::string saved = old_cfg ? old_cfg : "";
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  EXPECT_EQ(default_videos_dir(), videos);
  // Tried while the videos folder is configured, to show that another missing folder is still
  // refused.
  auto other = t.call("start_pipeline_recording", rec_args(t.root() / "Elsewhere" / "a.mp4"));
  EXPECT_EQ(other.error, "Recording directory does not exist: " + (t.root() / "Elsewhere").string());
  auto r = t.call("start_pipeline_recording", rec_args(videos / "first.mp4"), seconds(20));
  // The environment belongs to the whole process, so it is put back before the next ASSERT, which
  // would leave the test on a failure and skip this. A variable that was not set is removed again,
  // as an empty one is not the same.
  if (old_cfg) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(std::filesystem::is_directory(videos));
  ASSERT_TRUE(t.call("stop_pipeline_recording", json::object(), seconds(40)).ok);
  EXPECT_TRUE(std::filesystem::exists(videos / "first.mp4"));
}

// A path that is a symbolic link is refused; the file it points at stays.
TEST_F(CommandsTest, ARecordingNeverWritesThroughASymbolicLink) {
  // The block closes the stream, so the text is in the file before the link to it is used.
  const auto target = t.root() / "precious.txt";
  { std::ofstream(target) << "keep me"; }
  const auto link = t.root() / "rec.mp4";
  std::filesystem::create_symlink(target, link);
  auto r = t.call("start_pipeline_recording", rec_args(link), seconds(20));
  EXPECT_FALSE(r.ok);
  // Looks for the phrase alone; the rest of the text is not fixed by this test.
  EXPECT_NE(r.error.find("symbolic link"), std::string::npos) << r.error;
  EXPECT_EQ(test::read_bytes(target), "keep me");
  EXPECT_EQ(cap.subscribers(), 0);
}

// The receiver preparation runs before the capture subscription; a refused
// subscription ends the start right after it, so the pipeline stays out.
TEST_F(CommandsTest, RecordingPreparesTheReceiverOnlyWithSeveralDisplaysAndNoStream) {
  // The preparation waits on this clock, which makes the waits measurable to the millisecond and
  // spares the test the real time.
  auto clock = std::make_shared<ManualClock>();
  t.app().set_clock(clock);
  // One arrangement of displays and receiver window, with the exact window calls and the total
  // wait the preparation should give.
  struct Case {
    const char* name;
    std::uint32_t w, h;        // secondary display
    double rw, rh;             // receiver window
    bool fullscreen;
    bool single;               // only the primary display
    bool stream_running;
    std::vector<std::string> ops;
    std::chrono::milliseconds waited;
  };
  // The target is the largest 16:9 box on the secondary display: 2560 x 1440 fills it, while 1920
  // x 1200 gives 1920 x 1080, as 1920 * 9 / 16 = 1080. A window that already has that size, or is
  // full screen, is just raised and focused, with a wait of 800 ms instead of 2300 ms. One display
  // or a running stream means no calls and no wait.
  const std::vector<Case> cases = {
      {"moved and sized", 2560, 1440, 800, 600, false, false, false,
       {"unminimize", "show", "on_top on", "full_screen off", "set_size 2560x1440", "set_position 1920,0", "focus"},
       milliseconds(2300)},
      {"16:9 of a taller display", 1920, 1200, 800, 600, false, false, false,
       {"unminimize", "show", "on_top on", "full_screen off", "set_size 1920x1080", "set_position 1920,0", "focus"},
       milliseconds(2300)},
      {"already of the target size", 2560, 1440, 2560, 1440, false, false, false,
       {"unminimize", "show", "on_top on", "focus"}, milliseconds(800)},
      {"full screen", 2560, 1440, 800, 600, true, false, false, {"unminimize", "show", "on_top on", "focus"},
       milliseconds(800)},
      {"one display", 2560, 1440, 800, 600, false, true, false, {}, milliseconds(0)},
      {"stream running", 2560, 1440, 800, 600, false, false, true, {}, milliseconds(0)},
  };
  for (const auto& c : cases) {
    // New windows for each case, so the log compared below holds the calls of this start alone.
    auto wins = two_displays(c.w, c.h, c.rw, c.rh);
    wins->at("receiver").full_screen = c.fullscreen;
    if (c.single) wins->set_displays({test::display(1, 0, 0, 1920, 1080, true)});
    auto attach = t.app().state<StreamingAttachState>();
    // An attached stream whose pipeline pointer is empty is enough to count as a running stream
    // here; no real one is needed.
    if (c.stream_running) attach->value = std::make_shared<AttachedStream>(std::weak_ptr<StreamingPipeline>());
    cap.fail_next(true);
    const auto before = clock->now();
    auto r = t.call("start_pipeline_recording", rec_args(t.root() / "x.mp4"));
    // This error shows that the start went through the preparation and ended at the subscription.
    // A failure in the window work would give another text or none.
    EXPECT_EQ(r.error, "Audio capture failed: no device") << c.name;
    EXPECT_EQ(wins->log_of("receiver"), c.ops) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(clock->now() - before), c.waited) << c.name;
    // Without this the next case would still see a running stream and skip its preparation.
    attach->value.reset();
    t.app().set_windows(nullptr);
  }
  cap.fail_next(false);
}

// The window work of a start reaches the main thread in one hop (a stream's
// in two, around the preparation of the receiver's display, which must not
// hold up the main thread).
TEST_F(CommandsTest, StartsReachTheMainThreadOnceForTheWindowWork) {
  auto host = std::make_shared<FakeReceiverHost>();
  // The host describes the same two displays that `two_displays` installs below, so the capture
  // side and the window side agree on where the receiver is.
  host->list = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 2560, 1440, false}};
  host->receiver_id = 2;
  set_platform(std::make_shared<test::FakeEngine>(), host);
  t.app().set_clock(std::make_shared<ManualClock>());
  auto wins = two_displays(2560, 1440);
  cap.fail_next(true);
  const json stream = {{"rtmpUrl", "rtmp://127.0.0.1:1/live"}, {"streamKey", "k"}, {"videoBitrate", 1000000}};
  struct Case {
    const char* command;
    json args;
    std::size_t hops;
  } cases[] = {{"start_pipeline_recording", rec_args(t.root() / "x.mp4"), 1}, {"start_ffmpeg_streaming", stream, 2}};
  for (const auto& c : cases) {
    // `posted` counts over the whole life of the application, so the hops of one command are the
    // difference around its call.
    const std::size_t before = t.main().posted();
    // Both commands end at the refused subscription, so the hops counted are those of the
    // preparation and not of a running pipeline.
    EXPECT_EQ(t.call(c.command, c.args).error, "Audio capture failed: no device") << c.command;
    EXPECT_EQ(t.main().posted() - before, c.hops) << c.command;
  }
  cap.fail_next(false);
  t.app().set_windows(nullptr);
}

// Moving and raising the receiver is best effort: a start must get as far as the subscription even
// if the window system refuses each call.
TEST_F(CommandsTest, FailingWindowCallsNeverFailTheRecordingStart) {
  auto wins = two_displays(2560, 1440);
  for (const char* op : {"unminimize", "show", "full_screen", "set_size", "set_position", "focus", "on_top"}) {
    wins->fail(std::string("receiver:") + op, "window system gone");
  }
  t.app().set_clock(std::make_shared<ManualClock>());
  cap.fail_next(true);
  EXPECT_EQ(t.call("start_pipeline_recording", rec_args(t.root() / "x.mp4")).error, "Audio capture failed: no device");
  cap.fail_next(false);
  // All seven calls of the full preparation were tried, so one failure does not keep the later
  // ones from being made.
  EXPECT_EQ(wins->log_of("receiver").size(), 7u);
  t.app().set_windows(nullptr);
}

TEST_F(CommandsTest, StreamingChecksTheCaptureSupportAndPermission) {
  // An engine whose answers can be changed between calls. A request for permission is counted and
  // denied, as if the user had turned it down.
  struct Engine : test::FakeEngine {
    bool supported = true, permitted = true;
    int requests = 0;
    bool is_supported() override { return supported; }
    bool has_permission() override { return permitted; }
    bool request_permission() override {
      ++requests;
      return false;
    }
  };
  const json args = {{"rtmpUrl", "rtmp://127.0.0.1:1/live"}, {"streamKey", "k"}, {"videoBitrate", 1000000}};
  // Having no engine gives the same answer as an engine that reports no support.
  set_platform(nullptr);
  EXPECT_EQ(t.call("start_ffmpeg_streaming", args).error, "Screen capture is not supported on this system.");
  auto engine = std::make_shared<Engine>();
  engine->supported = false;
  set_platform(engine);
  EXPECT_EQ(t.call("start_ffmpeg_streaming", args).error, "Screen capture is not supported on this system.");
  // The application shares this engine, so the change takes effect without another `set_platform`.
  // With support in place, the permission is the next thing checked.
  engine->supported = true;
  engine->permitted = false;
  EXPECT_EQ(t.call("start_ffmpeg_streaming", args).error,
            "Screen recording permission required. Go to System Settings → Privacy & Security → Screen Recording "
            "and allow Zemlox.");
  // Exactly one: the earlier start on this engine ended at the support check and must not have
  // asked.
  EXPECT_EQ(engine->requests, 1);  // the system's prompt was asked for
  EXPECT_EQ(cap.subscribers(), 0);
}

// No ingest listens on port 1: the start fails after the subscription, which
// shows what the capture was asked for.
TEST_F(CommandsTest, StreamingFilmsTheReceiverDisplayWithItsCropOnlyWithSeveralDisplays) {
  // Port 1 refuses the connection after the capture was subscribed, and `cap` still holds the
  // parameters of that last subscription.
  const json args = {{"rtmpUrl", "rtmp://127.0.0.1:1/live"}, {"streamKey", "k"}, {"videoBitrate", 1000000}};
  auto host = std::make_shared<FakeReceiverHost>();
  host->list = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1920, 1200, false}};
  host->receiver_id = 2;
  set_platform(std::make_shared<test::FakeEngine>(), host);

  // One display: the window itself, no crop, the receiver left alone.
  auto wins = two_displays(1920, 1200);
  // The receiver host goes on listing two displays, so it is the number the window side reports
  // that decides between filming the window and filming the display.
  wins->set_displays({test::display(1, 0, 0, 1920, 1080, true)});
  EXPECT_FALSE(t.call("start_ffmpeg_streaming", args, seconds(30)).ok);
  // A copy, so it can be looked at after the start has failed and given its subscription back.
  auto p = cap.last_params();
  EXPECT_FALSE(p.use_display);
  EXPECT_FALSE(p.crop);
  EXPECT_EQ(p.window_title, std::optional<std::string>("Receiver"));
  EXPECT_TRUE(wins->log_of("receiver").empty());
  EXPECT_FALSE(t.app().state<StreamingState>()->receiver_raised.load());

  // Two displays: the receiver's display with the crop of the preparation
  // (full screen on 1920 x 1200: the 16:9 box 60 points down), focused and raised.
  wins->set_displays({test::display(1, 0, 0, 1920, 1080, true), test::display(2, 1920, 0, 1920, 1200, false)});
  EXPECT_FALSE(t.call("start_ffmpeg_streaming", args, seconds(30)).ok);
  p = cap.last_params();
  EXPECT_TRUE(p.use_display);
  EXPECT_EQ(p.display_id, 2u);
  // Stops the test here if there is no crop, since the lines below read through it.
  ASSERT_TRUE(p.crop);
  EXPECT_EQ(p.crop->x, 0);
  // The 16:9 box is 1920 * 9 / 16 = 1080 high, which leaves 1200 - 1080 = 120 points, half of them
  // above it.
  EXPECT_EQ(p.crop->y, 60);
  EXPECT_EQ(p.crop->width, 1920);
  EXPECT_EQ(p.crop->height, 1080);
  // The host reports the receiver as full screen on its display, so it is neither moved nor sized.
  EXPECT_EQ(wins->log_of("receiver"), (std::vector<std::string>{"focus", "on_top on"}));
  // The flag stays set although the start failed at the ingest, as the window was raised before
  // that.
  EXPECT_TRUE(t.app().state<StreamingState>()->receiver_raised.load());
  EXPECT_EQ(cap.subscribers(), 0);
  t.app().set_windows(nullptr);
}

// Trailing slashes of the address are cut, however many, before one is put in front of the key.
// With an empty key there is nothing to join, and the address stays as given, its slash included.
TEST(StreamUrl, JoinsTheKeyWithExactlyOneSlash) {
  EXPECT_EQ(stream_url("rtmp://h/live///", "key"), "rtmp://h/live/key");
  EXPECT_EQ(stream_url("rtmp://h/live", "key"), "rtmp://h/live/key");
  EXPECT_EQ(stream_url("rtmp://h/live/", ""), "rtmp://h/live/");
}

// Adds a private nginx ingest for each test. `ingest_` is declared after `dir_` and so is
// destroyed first, before the folder it works in goes away.
class IngestCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    ingest_ = test::RtmpIngest::start(dir_.path() / "nginx");
    // A skip in SetUp also keeps the test body from running, so the tests may use `ingest_`
    // without checking it.
    if (!ingest_) GTEST_SKIP() << "nginx RTMP ingest unavailable";
  }
  json stream_args(const std::string& key, std::uint64_t bitrate = 2500000) {
    // The address ends in an additional slash on purpose, so the tests that use it also go through
    // the joining of address and key.
    return {{"rtmpUrl", ingest_->rtmp_url() + "/"}, {"streamKey", key}, {"videoBitrate", bitrate}};
  }
  test::TempDir dir_;
  std::unique_ptr<test::RtmpIngest> ingest_;
};

TEST_F(IngestCommandsTest, StreamRunsReportsBitRateAndArrivesAtTheIngest) {
  auto r = t.call("start_ffmpeg_streaming", stream_args("show"), seconds(30));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(t.app().state<StreamingAttachState>()->empty());
  EXPECT_EQ(t.call("get_pipeline_active").value, true);
  // Another key is used, so it is the running stream that refuses this start and not a clash of
  // names.
  EXPECT_EQ(t.call("start_ffmpeg_streaming", stream_args("second"), seconds(30)).error,
            "Already streaming. Stop the current stream first.");
  // Once a second the kilobits sent; some arrive once the encoder is going.
  ASSERT_TRUE(test::poll_until(
      [&] {
        // Reports of zero are passed over, as they may come before the first encoded pictures have
        // been sent.
        for (const auto& k : ev.named("stream_bitrate"))
          if (k.get<double>() > 0) return true;
        return false;
      },
      30000));
  ASSERT_TRUE(t.call("stop_ffmpeg_streaming", json::object(), seconds(40)).ok);
  // Unlike a repeated stop of a recording, which succeeds, a second stop of a stream is an error.
  EXPECT_EQ(t.call("stop_ffmpeg_streaming").error, "Streaming is not active.");
  EXPECT_TRUE(t.app().state<StreamingAttachState>()->empty());
  EXPECT_EQ(cap.subscribers(), 0);
  // The ingest finishes its own file after the stream has been stopped, so the file is probed
  // until it can be read.
  ASSERT_TRUE(test::poll_until([&] { return test::ffprobe(ingest_->recording("show")).has_value(); }, 10000));
  auto probe = test::ffprobe(ingest_->recording("show"));
  auto v = test::probe_stream(*probe, "video");
  // The command is given no picture size or frame rate; 1920 x 1080 at 30 is what streaming itself
  // chooses.
  EXPECT_EQ(v["width"], 1920);
  EXPECT_EQ(v["height"], 1080);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(test::probe_stream(*probe, "audio")["sample_rate"], "48000");
  // The filler keeps the bytes near the configured 2,500 kbit/s of media time
  // (a short stream carries its first key frame's overshoot, hence the margin).
  const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
  // Bytes to kilobits per second of media time: 1,250,000 bytes over 4 seconds give 1,250,000 * 8
  // / 1000 / 4 = 2500. This is the size of the whole file, so sound and container count too.
  const double kbit = std::filesystem::file_size(ingest_->recording("show")) * 8.0 / 1000.0 / secs;
  // (a busy machine's late first pictures make the stream's start a little leaner).
  EXPECT_GT(kbit, 1000.0);
  EXPECT_LT(kbit, 5500.0);
  EXPECT_TRUE(ev.named("pipeline_error").empty());
}

// Both outputs share one capture. Losing the ingest must end the stream alone, with one error
// event, and give back its part of the shared things exactly once.
TEST_F(IngestCommandsTest, LostIngestEndsTheStreamWhileTheRecordingGoesOn) {
  const int base = background_activity_count();
  const auto path = t.root() / "both.mp4";
  ASSERT_TRUE(t.call("start_pipeline_recording", rec_args(path), seconds(20)).ok);
  ASSERT_TRUE(t.call("start_ffmpeg_streaming", stream_args("both"), seconds(30)).ok);
  // Each output has its own subscription and its own share of the activity count.
  EXPECT_EQ(cap.subscribers(), 2);
  EXPECT_EQ(background_activity_count(), base + 2);
  wait_real(milliseconds(800));
  ingest_->kill();
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("pipeline_error").empty(); }, 30000));
  // The first error is the stream's; the count near the end of the test shows that it stayed the
  // only one.
  auto err = ev.named("pipeline_error")[0];
  EXPECT_EQ(err["kind"], "rtmp");
  EXPECT_EQ(err["message"].get<std::string>().rfind(
                "Streaming stopped unexpectedly: the connection to the streaming server was lost", 0),
            0u)
      << err.dump();
  // The ended stream no longer counts as running.
  EXPECT_EQ(t.call("get_pipeline_active").value, false);
  // The stream's share of the activity went back once; the recording's stays.
  EXPECT_EQ(background_activity_count(), base + 1);
  // The pipeline state belongs to the recording, which must still be running.
  EXPECT_FALSE(t.app().state<PipelineState>()->idle());
  // Together with the 800 ms before the ingest was killed this makes at least 1.4 seconds, so the
  // check for more than 1.2 at the end can pass only if the recording went on after the loss.
  wait_real(milliseconds(600));
  // A stop after the stream ended by itself says so; the recording is untouched.
  EXPECT_EQ(t.call("stop_ffmpeg_streaming", json::object(), seconds(40)).error, "Streaming is not active.");
  // The late stop must not give the stream's share back a second time; that would take away the
  // recording's.
  EXPECT_EQ(background_activity_count(), base + 1);
  ASSERT_TRUE(t.call("stop_pipeline_recording", json::object(), seconds(40)).ok);
  EXPECT_EQ(background_activity_count(), base);
  EXPECT_EQ(ev.named("pipeline_error").size(), 1u);
  auto probe = test::ffprobe(path, false);
  ASSERT_TRUE(probe);
  // More than the 800 ms that had passed when the ingest was killed, which proves pictures were
  // still recorded afterwards.
  EXPECT_GT(std::stod(test::probe_stream(*probe, "video")["duration"].get<std::string>()), 1.2);
}

// The receiver leaves its raised place when the stream stops and nothing
// records it; a recording still running keeps it where it is.
TEST_F(IngestCommandsTest, StreamStopRetreatsTheReceiverOnlyWithoutARecording) {
  auto host = std::make_shared<FakeReceiverHost>();
  host->list = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1920, 1080, false}};
  host->receiver_id = 2;
  set_platform(std::make_shared<test::FakeEngine>(), host);
  auto wins = two_displays(1920, 1080, 1920, 1080);
  // Puts the window on the secondary display, where the host says the receiver is.
  wins->at("receiver").x = 1920;

  // Stream, then a recording beside it (which leaves the window alone).
  ASSERT_TRUE(t.call("start_ffmpeg_streaming", stream_args("a"), seconds(30)).ok);
  EXPECT_TRUE(wins->at("receiver").on_top);
  ASSERT_TRUE(t.call("start_pipeline_recording", rec_args(t.root() / "beside.mp4"), seconds(20)).ok);
  // Drops the calls made by the two starts, so whatever is in the log afterwards comes from the
  // stop.
  wins->clear_log();
  ASSERT_TRUE(t.call("stop_ffmpeg_streaming", json::object(), seconds(40)).ok);
  EXPECT_TRUE(wins->log_of("receiver").empty());
  EXPECT_TRUE(wins->at("receiver").on_top);
  ASSERT_TRUE(t.call("stop_pipeline_recording", json::object(), seconds(40)).ok);
  // On a busy machine the recording may still be finishing its file after
  // the answer; the next stream is alone once it has ended.
  for (int i = 0; i < 600 && t.call("is_any_output_active").value != false; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(t.call("is_any_output_active").value, false);

  // Stream alone: parked with one point left on the primary display, level restored.
  ASSERT_TRUE(t.call("start_ffmpeg_streaming", stream_args("b"), seconds(30)).ok);
  wins->clear_log();
  ASSERT_TRUE(t.call("stop_ffmpeg_streaming", json::object(), seconds(40)).ok);
  // The primary ends at x = 1920, so a left edge at 1919 leaves a strip one point wide on it. The
  // move comes before the level is lowered.
  EXPECT_EQ(wins->log_of("receiver"), (std::vector<std::string>{"set_position 1919,0", "on_top off"}));
  EXPECT_FALSE(wins->at("receiver").on_top);
  EXPECT_FALSE(t.app().state<StreamingState>()->receiver_raised.load());
  t.app().set_windows(nullptr);
}

TEST_F(IngestCommandsTest, RtmpsWithAnUnknownCertificateIsRefused) {
  // A certificate file named in the environment could make the ingest's certificate acceptable, so
  // the variable is cleared before the start.
  unsetenv(media::kRtmpsCaFileEnv);
  auto r = t.call("start_ffmpeg_streaming",
                  {{"rtmpUrl", ingest_->rtmps_url()}, {"streamKey", "tls"}, {"videoBitrate", 2000000}}, seconds(30));
  EXPECT_FALSE(r.ok);
  // Just the beginning is compared, since the reason that follows comes from the library and may
  // differ between systems.
  EXPECT_EQ(r.error.rfind("Encoder initialization failed: avio_open2 failed", 0), 0u) << r.error;
  EXPECT_EQ(cap.subscribers(), 0);
  // The failed start must leave no stream behind, or the next one would be refused as already
  // streaming.
  EXPECT_TRUE(t.app().state<StreamingState>()->idle());
  // Only rtmp:// and rtmps:// are streamed to.
  for (const std::string url : {"file:///tmp/x", "/tmp/out", "rtmpt://127.0.0.1/live", "http://127.0.0.1/x"}) {
    EXPECT_EQ(t.call("start_ffmpeg_streaming", {{"rtmpUrl", url}, {"streamKey", "k"}, {"videoBitrate", 1000000}}).error,
              "Only rtmp:// and rtmps:// stream URLs are accepted")
        << url;
  }
}

// A TCP relay to the ingest that can stop reading from the client, leaving
// it with a peer that accepts no more data.
class StallingRelay {
 public:
  // Listens on the loopback address with port 0, which lets the system pick a free port, and then
  // asks which one it was. The thread starts last, as `run` uses the listening socket right away.
  explicit StallingRelay(int target_port) : target_(target_port) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 4);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must have ended before the listening socket is closed, because `run` may still be
  // polling it. `run` looks at the flag on each turn of its loop.
  ~StallingRelay() {
    done_ = true;
    thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  // The connection stays open and the way back from the ingest still works; from the loop's next
  // turn on, the client's data is no longer read.
  void stall() { stalled_ = true; }

 private:
  // Serves a single client for the life of the relay. Until one arrives it waits for a connection,
  // then it copies bytes both ways between client and ingest until told to end.
  void run() {
    int c = -1, s = -1;
    while (!done_) {
      if (c < 0) {
        // The time-out of 50 ms brings the loop back to the `done_` check even when nobody
        // connects.
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          c = accept(lfd_, nullptr, nullptr);
          s = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<std::uint16_t>(target_));
          connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
          // A small receive buffer means the relay's side takes little more once it stops reading,
          // so the client's writes come to a halt sooner.
          int small = 16384;
          setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        continue;
      }
      // With no events asked for, poll does not report the client's data, so it stays in the
      // socket buffer. Once that is full, TCP flow control holds the sender back, which looks like
      // a peer that hangs without closing.
      pollfd p[2] = {{c, static_cast<short>(stalled_ ? 0 : POLLIN), 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      char buf[65536];
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(c, buf, sizeof buf);
        // The cast and the negation just silence the warning about an unused result.
        if (n > 0) (void)!write(s, buf, static_cast<std::size_t>(n));
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = read(s, buf, sizeof buf);
        if (n > 0) (void)!write(c, buf, static_cast<std::size_t>(n));
      }
    }
    if (c >= 0) close(c);
    if (s >= 0) close(s);
  }
  int target_;
  int lfd_ = -1;
  int port_ = 0;
  // Both flags are set by the test's thread and read by the relay's, hence atomic.
  std::atomic<bool> done_{false};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

TEST_F(IngestCommandsTest, StalledPeerEndsTheStreamWithinTheTimeOut) {
  const std::string url = ingest_->rtmp_url();
  // The last colon stands before the port, and `stoi` stops at the first character that is no
  // digit: from ":1935/live" it reads 1935.
  const int ingest_port = std::stoi(url.substr(url.rfind(':') + 1));
  StallingRelay relay(ingest_port);
  // 20,000,000 bit/s is about 2.5 MB a second, so the buffers between the encoder and the stalled
  // relay fill quickly.
  auto r = t.call("start_ffmpeg_streaming",
                  {{"rtmpUrl", "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live"},
                   {"streamKey", "stall"},
                   {"videoBitrate", 20000000}},
                  seconds(30));
  ASSERT_TRUE(r.ok) << r.error;
  // The first bit rate report shows the stream is really running, so the stall hits an established
  // connection and not the handshake.
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("stream_bitrate").empty(); }, 60000));
  relay.stall();
  // The send buffers fill, then the write time-out ends the stream.
  ASSERT_TRUE(test::poll_until([&] { return !ev.named("pipeline_error").empty(); }, 60000));
  // A stalled peer is reported under the same kind as a lost connection.
  EXPECT_EQ(ev.named("pipeline_error")[0]["kind"], "rtmp");
  // The stream has ended: a stop finds nothing to stop and says so.
  auto s = t.call("stop_ffmpeg_streaming", json::object(), seconds(40));
  EXPECT_EQ(s.error, "Streaming is not active.");
  EXPECT_TRUE(t.app().state<StreamingState>()->idle());
}

}  // namespace
}  // namespace zx

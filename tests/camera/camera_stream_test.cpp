// Camera streaming through the ffmpeg program: the command line, the
// addresses it refuses, the key kept out of logs, a real stream to the
// private RTMP ingest at the camera's own picture rate, a second start
// replacing the first child, the idle time-out telling the page, and a
// failed start leaving nothing behind.
#include "camera/camera_stream.hpp"

#include "camera/camera_input.hpp"
#include "support/media_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

namespace {

// True only once the parent has waited for the child: one that is merely dead still answers signal
// 0.
bool reaped(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

// Gives the argument behind the first occurrence of flag, or an empty string when the flag is
// absent or comes last. A repeated flag needs a slice of the list to reach its later value.
std::string after(const std::vector<std::string>& v, const std::string& flag) {
  auto it = std::find(v.begin(), v.end(), flag);
  return it == v.end() || it + 1 == v.end() ? "" : *(it + 1);
}

}  // namespace

TEST(CameraStreamArgs, H264AtConstantRateToTheAddressAsOneArgument) {
  struct Case {
    std::string url, bitrate;
  };
  // The accepted bitrates show three forms: a k suffix, an M suffix and plain digits. The
  // upper-case scheme must be accepted and passed on as written.
  const Case cases[] = {
      {"rtmp://127.0.0.1:1935/live/key-1", "4500k"},
      {"rtmps://live.example.net/app/a b?x", "6M"},  // refused below: a space
      {"RTMPS://live.example.net/app/secret", "2500000"},
  };
  for (const auto& c : cases) {
    auto a = camera_stream_args(c.url, c.bitrate);
    if (c.url.find(' ') != std::string::npos) {
      EXPECT_FALSE(a) << c.url;
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    const auto& v = *a;
    EXPECT_EQ((std::vector<std::string>(v.begin(), v.begin() + 3)),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error"}));
    // The address comes last, directly after its container format, where ffmpeg reads it as the
    // output.
    EXPECT_EQ(v.back(), c.url);
    EXPECT_EQ(v[v.size() - 2], "flv");
    EXPECT_EQ(after(v, "-c:v"), "libx264");
    EXPECT_EQ(after(v, "-preset"), "veryfast");
    EXPECT_EQ(after(v, "-tune"), "zerolatency");
    // Target, minimum and maximum are equal, which is what a constant rate requires, and the
    // buffer then holds one second of stream: 4500k for all four in the first case.
    for (const char* f : {"-b:v", "-minrate", "-maxrate", "-bufsize"}) EXPECT_EQ(after(v, f), c.bitrate) << f;
    EXPECT_EQ(after(v, "-x264-params"), "nal-hrd=cbr");
    EXPECT_EQ(after(v, "-i"), "pipe:0");
    // No rate known: the application's 30, read and sent at a constant rate.
    EXPECT_EQ(after(v, "-framerate"), "30");
    EXPECT_EQ(after(v, "-r"), "30");
    EXPECT_EQ(after(v, "-fps_mode"), "cfr");
    EXPECT_EQ(after(v, "-c:a"), "aac");
    // The address carries the stream key, so it must appear exactly once among the arguments.
    EXPECT_EQ(std::count(v.begin(), v.end(), c.url), 1);
  }
}

TEST(CameraStreamArgs, TheCamerasPictureRateReachesTheProgram) {
  // Rates very near a whole number snap to it, and those near an NTSC rate become an exact
  // fraction: 59.94 turns into 60000/1001, about 59.94006. Others get three decimals, and zero or
  // less means the default of 30.
  const std::pair<double, std::string> rates[] = {
      {30, "30"}, {25, "25"}, {60.0000001, "60"}, {30000.0 / 1001, "30000/1001"}, {59.94, "60000/1001"},
      {24000.0 / 1001, "24000/1001"}, {12.5, "12.500"}, {0, "30"}, {-1, "30"},
  };
  for (const auto& [fps, text] : rates) {
    EXPECT_EQ(camera_rate_text(fps), text) << fps;
    auto a = camera_stream_args("rtmp://h/live/k", "1M", fps);
    ASSERT_TRUE(a);
    // Input (before -i pipe:0) and output agree.
    const auto& v = *a;
    // ffmpeg applies an option to the input or output that follows it, so the list is split at
    // pipe:0 and each half is searched separately. If the two rates differed, pictures would be
    // dropped or repeated to make up for it.
    const auto pipe = std::find(v.begin(), v.end(), "pipe:0");
    ASSERT_NE(pipe, v.end());
    EXPECT_EQ(after(std::vector<std::string>(v.begin(), pipe), "-framerate"), text);
    EXPECT_EQ(after(std::vector<std::string>(pipe, v.end()), "-r"), text);
  }
}

TEST(CameraStreamArgs, RefusesOtherAddressesAndRates) {
  // Each row has one bad part, the address or the bitrate. An address starting with a dash could
  // be taken for an option, and the one with a line break tries to carry a second argument along.
  const std::pair<std::string, std::string> refused[] = {
      {"http://example.net/live/k", "4500k"},
      {"file:/tmp/out.flv", "4500k"},
      {"-y /tmp/out.flv", "4500k"},
      {"rtmp://", "4500k"},
      {"rtmp://host/live/k\n-i", "4500k"},
      {"rtmp://host/live/k", "fast"},
      {"rtmp://host/live/k", "-1"},
      {"rtmp://host/live/k", ""},
  };
  for (const auto& [url, rate] : refused) EXPECT_FALSE(camera_stream_args(url, rate)) << url << " " << rate;
  EXPECT_EQ(camera_stream_args("udp://h:1/x", "1M").error(),
            "Unsupported stream address: only rtmp:// and rtmps:// are accepted");
  // Nothing may follow the unit letter, so 1Mbit is refused although 1M is accepted. The message
  // repeats the text it was given.
  EXPECT_EQ(camera_stream_args("rtmp://h/x", "1Mbit").error(), "Invalid bitrate: 1Mbit");
}

TEST(CameraStreamArgs, KeyIsMaskedInChildOutput) {
  const std::string url = "rtmps://live.example.net/app/sk_live_abc123";
  struct Case {
    std::string in, out;
  };
  // The key is the last part of the address path. It is hidden both inside the full address and
  // where it stands alone, while host and application name stay readable. A line without the key
  // passes unchanged.
  const Case cases[] = {
      {"Error opening output " + url + ": I/O error", "Error opening output rtmps://live.example.net/app/***: I/O error"},
      {"[flv] key sk_live_abc123 rejected", "[flv] key *** rejected"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_stream_secret(c.in, url), c.out);
}

namespace {

// Joins a picture hub, a streamer and an optional feeding thread, and collects the reason given
// for each stream that ends by itself.
struct StreamRig {
  HubPtr<JpegFrame> frames = BroadcastHub<JpegFrame>::create(32);
  std::mutex mu;
  std::vector<std::string> ends;
  std::unique_ptr<CameraStreamer> streamer;
  std::atomic<bool> feeding{false};
  std::thread feeder;

  explicit StreamRig(std::chrono::milliseconds idle = 30s, std::string ffmpeg = "ffmpeg", double camera_fps = 30) {
    CameraStreamer::Options o;
    o.frames = frames;
    o.ffmpeg = std::move(ffmpeg);
    o.idle_timeout = idle;
    // A fixed answer, independent of feed(), so a test has to pass the same rate to both for the
    // stream to keep time.
    o.picture_rate = [camera_fps] { return camera_fps; };
    // Appends under the lock, as the callback may run while the test thread is reading the list
    // through seen().
    o.on_end = [this](const std::string& r) {
      std::lock_guard<std::mutex> lock(mu);
      ends.push_back(r);
    };
    streamer = std::make_unique<CameraStreamer>(std::move(o));
  }
  // The feeder is joined first, since destroying a std::thread that is still joinable terminates
  // the program. The streamer goes next, while the mutex and list that its callback uses still
  // exist.
  ~StreamRig() {
    stop_feed();
    streamer.reset();
  }
  // A camera that delivers `fps` pictures a second.
  void feed(double fps = 30) {
    // Set before the thread is created; otherwise its loop could read false and finish without
    // sending anything.
    feeding = true;
    feeder = std::thread([this, fps] {
      // Made once and shared by all sends, so encoding a picture costs nothing per tick.
      const JpegFrame pic = black_camera_picture();
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / fps));
      auto next = std::chrono::steady_clock::now();
      while (feeding) {
        frames->send(pic);
        // Advances from the planned time, not from now, so the cost of sending does not add up to
        // drift. At 25 pictures a second the step is 40 ms, and a late tick is caught up by
        // sleeping less.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Does nothing harmful without a feed or when called twice, which the destructor relies on.
  void stop_feed() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return ends;
  }
};

}  // namespace

TEST(CameraStream, StreamsToTheIngestAndASecondStartReplacesTheChild) {
  test::TempDir dir;
  auto ingest = test::RtmpIngest::start(dir.path() / "nginx");
  if (!ingest) GTEST_SKIP() << "nginx RTMP ingest unavailable";
  StreamRig rig;
  rig.feed();
  ASSERT_TRUE(rig.streamer->start(ingest->rtmp_url() + "/first", "1500k").ok());
  const long first = rig.streamer->child_pid();
  ASSERT_GT(first, 0);
  // The first stream has reached the ingest (the ingest writes as it
  // receives) before it is replaced; a busy machine takes a while to start
  // the child and its encoder.
  ASSERT_TRUE(test::poll_until([&] {
    if (!std::filesystem::exists(ingest->recording("first"))) return false;
    auto p = test::ffprobe(ingest->recording("first"));
    // ffprobe gives the count as text, hence stoi, and the "0" default covers a recording that has
    // no count yet. Twenty pictures are two thirds of a second at 30.
    return p && std::stoi(test::probe_stream(*p, "video").value("nb_read_frames", "0")) >= 20;
  }, 40000)) << "the first stream never reached the ingest";
  ASSERT_TRUE(rig.streamer->start(ingest->rtmp_url() + "/second", "1500k").ok());
  // No polling here: start() has to finish with the old child before it returns.
  EXPECT_TRUE(reaped(first)) << "the first child must be killed and reaped";
  const long second = rig.streamer->child_pid();
  EXPECT_NE(second, first);
  // Gives the second child a moment to run, so the stop below ends a process that is really at
  // work.
  std::this_thread::sleep_for(1000ms);
  rig.streamer->stop();
  EXPECT_TRUE(reaped(second));
  // A child_pid of 0 means that no child exists.
  EXPECT_EQ(rig.streamer->child_pid(), 0);
  EXPECT_TRUE(rig.seen().empty()) << "a stop or a replacing start is no self-ended stream";

  // The ingest finishes its recording a little after the stream ends.
  std::optional<nlohmann::json> probe;
  ASSERT_TRUE(test::poll_until([&] {
    if (!std::filesystem::exists(ingest->recording("first"))) return false;
    auto p = test::ffprobe(ingest->recording("first"));
    // Kept outside the lambda so the checks below use the very result that ended the wait.
    if (p) probe = *p;
    return p.has_value();
  }, 15000));
  auto v = test::probe_stream(*probe, "video");
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  // The fed picture is 1280 wide, so the stream must carry it unscaled.
  EXPECT_EQ(v.value("width", 0), 1280);
  EXPECT_GE(std::stoi(v.value("nb_read_frames", "0")), 20);
  EXPECT_EQ(test::probe_stream(*probe, "audio").value("codec_name", ""), "aac");
}

TEST(CameraStream, TheIngestRecordingPlaysAtTheCamerasPictureRate) {
  test::TempDir dir;
  auto ingest = test::RtmpIngest::start(dir.path() / "nginx");
  if (!ingest) GTEST_SKIP() << "nginx RTMP ingest unavailable";
  // Two rates, because 30 alone would also pass if the streamer ignored the camera and used its
  // default.
  for (double fps : {30.0, 25.0}) {
    const std::string key = "cam" + std::to_string(int(fps));
    // Created inside the loop, so its destructor ends one stream and its feeder before the next
    // begins. Each rate also has its own key, cam30 or cam25, and thus its own recording.
    StreamRig rig(30s, "ffmpeg", fps);
    rig.feed(fps);
    ASSERT_TRUE(rig.streamer->start(ingest->rtmp_url() + "/" + key, "1000k").ok());
    // About three seconds of pictures at the ingest (a busy machine takes a
    // while to start the child).
    ASSERT_TRUE(test::poll_until([&] {
      auto p = std::filesystem::exists(ingest->recording(key)) ? test::ffprobe(ingest->recording(key)) : std::nullopt;
      // Three seconds of pictures: 90 at 30 a second, 75 at 25.
      return p && std::stoi(test::probe_stream(*p, "video").value("nb_read_frames", "0")) >= int(fps * 3);
    }, 40000)) << "the stream never reached the ingest";
    rig.streamer->stop();
    std::optional<nlohmann::json> probe;
    // Assigns and tests in one step, so the result of the successful try remains in probe.
    ASSERT_TRUE(test::poll_until([&] { return (probe = test::ffprobe(ingest->recording(key))).has_value(); }, 15000));
    const auto v = test::probe_stream(*probe, "video");
    // ffprobe writes this rate as a fraction, so 25 reads as "25/1".
    EXPECT_EQ(v.value("r_frame_rate", ""), std::to_string(int(fps)) + "/1");
    // The pictures the recording holds for its length (FLV keeps
    // millisecond time stamps: no average rate from them).
    const double seconds = std::stod(probe->at("format").value("duration", "0"));
    const double frames = std::stod(v.value("nb_read_frames", "0"));
    // Keeps the division below away from zero and from a length so short that one picture more or
    // less would upset the result.
    ASSERT_GT(seconds, 2.0);
    // 75 pictures over 3.0 s give 25. The same 75 played at 30 would last 2.5 s and give 30, well
    // outside the tolerance of 1.5.
    EXPECT_NEAR(frames / seconds, fps, 1.5) << frames << " pictures in " << seconds << " s";
  }
}

TEST(CameraStream, NoPictureForTheIdleTimeEndsTheChildAndTellsThePage) {
  test::TempDir dir;
  auto ingest = test::RtmpIngest::start(dir.path() / "nginx");
  if (!ingest) GTEST_SKIP() << "nginx RTMP ingest unavailable";
  // This rig is not fed, so the 400 ms limit runs out without a single picture.
  StreamRig rig(400ms);
  ASSERT_TRUE(rig.streamer->start(ingest->rtmp_url() + "/idle", "1000k").ok());
  const long pid = rig.streamer->child_pid();
  ASSERT_TRUE(test::poll_until([&] { return !rig.seen().empty(); }, 5000));
  // Exactly one reason: ending the child because of idleness must not add a second "exited"
  // report.
  EXPECT_EQ(rig.seen(), std::vector<std::string>{"idle"});
  // The report may come before the child has been waited for, so this polls, using the pid saved
  // earlier.
  EXPECT_TRUE(test::poll_until([&] { return reaped(pid); }, 2000));
}

TEST(CameraStream, ChildThatDiesIsReportedAndAFailedStartLeavesNothing) {
  {
    // Nothing listens there: the child exits on its own.
    StreamRig rig;
    rig.feed();
    // start() succeeds even though nobody listens, because it answers only for launching the
    // program. The failed connection comes later, through the end callback.
    ASSERT_TRUE(rig.streamer->start("rtmp://127.0.0.1:9/live/k", "1000k").ok());
    const long pid = rig.streamer->child_pid();
    ASSERT_TRUE(test::poll_until([&] { return !rig.seen().empty(); }, 10000));
    EXPECT_EQ(rig.seen(), std::vector<std::string>{"exited"});
    EXPECT_TRUE(test::poll_until([&] { return reaped(pid); }, 2000));
  }
  StreamRig missing(30s, "/nonexistent/ffmpeg");
  auto r = missing.streamer->start("rtmp://127.0.0.1:9/live/k", "1000k");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open, as it depends
  // on the system.
  EXPECT_EQ(r.error().rfind("FFmpeg failed to start: ", 0), 0u) << r.error();
  // A launch that fails must leave the same state as no start at all, with no pid behind.
  EXPECT_EQ(missing.streamer->child_pid(), 0);
  // A refused address starts nothing either.
  EXPECT_FALSE(missing.streamer->start("http://127.0.0.1/x", "1000k").ok());
  EXPECT_EQ(missing.streamer->child_pid(), 0);
}

TEST(CameraStream, CommandsAnswerAndStopWhenIdleIsNull) {
  test::TestApp t;
  // Stopping when nothing runs counts as success, so the page need not know whether a stream is
  // active.
  EXPECT_TRUE(t.call("stop_native_streaming").ok);
  auto r = t.call("start_native_streaming", {{"rtmpUrl", "http://127.0.0.1/x"}, {"bitrate", "1000k"}});
  // The refusal reaches the page word for word as camera_stream_args phrases it.
  EXPECT_EQ(r.error, "Unsupported stream address: only rtmp:// and rtmps:// are accepted");
}

// The camera input: the native session first, else the ffmpeg fallback run
// through a stand-in program that records its arguments (and once through
// the real ffmpeg with a test picture), the child's life across starts and
// stops, and which devices a page may name.
#include "camera/camera_input.hpp"
#include "media/fakes.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cerrno>
#include <fstream>
#include <sstream>

using namespace zx;
using zx::test::eventually;
using zx::test::TempDir;

namespace {

// Stands in for the platform's camera session. It records each start before deciding whether to
// accept it, so a test can see that the native session was tried even when the fallback ends up
// running.
struct FakeCameraHost : CameraHost {
  std::mutex mu;
  std::vector<CameraDevice> devices{{0, "Integrated Camera", "/dev/video0"}, {7, "Cam B", "/dev/video7"}};
  // False by default, so a test gets the ffmpeg fallback unless it asks for the native session.
  bool native_ok = false;
  std::vector<std::string> started;  // device names
  int stops = 0;
  // Held only between an accepted start and the next stop. Tests deliver pictures through it and
  // read its absence as proof that the session was let go.
  std::shared_ptr<CameraSink> sink;
  double fps = 0;

  Expected<std::vector<CameraDevice>> list_devices() override {
    std::lock_guard<std::mutex> lock(mu);
    return devices;
  }
  bool start(const CameraDevice& d, double f, std::shared_ptr<CameraSink> s) override {
    std::lock_guard<std::mutex> lock(mu);
    started.push_back(d.name);
    fps = f;
    if (!native_ok) return false;
    sink = std::move(s);
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mu);
    ++stops;
    sink.reset();
  }
  // The two devices answer with different rates, so the result shows which one was looked up.
  double detect_fps(const CameraDevice& d) override { return d.name == "Cam B" ? 59.94 : 30; }
  double session_fps() override {
    std::lock_guard<std::mutex> lock(mu);
    // About 23.976, unlike the fallback's 30, so a test can tell which source a reported rate came
    // from.
    return sink ? 24000.0 / 1001 : 0;
  }
};

void write_script(const std::filesystem::path& p, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is made executable and run.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// A file that does not exist yet reads as an empty string, which lets callers poll for it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signal 0 only tests for existence. A child that has exited but was not waited for still exists,
// so ESRCH proves it was reaped as well as killed. The pid must be positive, because 0 would
// address the caller's own process group.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

struct JpegSize {
  int width = 0, height = 0;
};
// Decodes the pixels as well as the header, so a readable header in front of data the library
// rejects still counts as no picture.
std::optional<JpegSize> decode_size(const JpegFrame& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, jpeg->data(), static_cast<unsigned long>(jpeg->size()), &w, &h, &sub, &cs);
  // The buffer is sized before rc is checked; max keeps it at one pixel or more when a failed
  // header leaves both sizes at 0.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(std::max(w, 1)) * std::max(h, 1) * 3);
  const int rc2 = rc == 0 ? tjDecompress2(tj, jpeg->data(), static_cast<unsigned long>(jpeg->size()), rgb.data(), w,
                                          0, h, TJPF_RGB, 0)
                          : -1;
  tjDestroy(tj);
  if (rc != 0 || rc2 != 0) return std::nullopt;
  return JpegSize{w, h};
}

// A stand-in ffmpeg: records its arguments and process id, writes one tiny
// JPEG to standard output, then waits to be killed.
struct FakeFfmpeg {
  // Declared first because the two paths below are built from it, and destroyed last.
  TempDir dir;
  std::filesystem::path program = dir.path() / "ffmpeg";
  std::filesystem::path argv_file = dir.path() / "argv";
  FakeFfmpeg() {
    // The arguments are written in full before the picture goes out, one per line. The octal bytes
    // are FF D8 and FF D9, the JPEG start and end markers. exec turns the shell itself into sleep,
    // so killing the child's pid leaves no grandchild holding the output pipe open.
    write_script(program, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file.string() +
                              "'\nprintf '\\377\\330fake\\377\\331'\nexec sleep 30\n");
  }
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::istringstream in(read_file(argv_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Subscribes before the capture exists, so the first picture cannot be missed. cam is declared
// last and therefore destroyed first, while the hub, the script directory and the crashes list its
// callback writes to are still alive.
struct Fixture {
  std::shared_ptr<FakeCameraHost> host = std::make_shared<FakeCameraHost>();
  HubPtr<JpegFrame> hub = BroadcastHub<JpegFrame>::create(32);
  std::unique_ptr<BroadcastHub<JpegFrame>::Receiver> rx = hub->subscribe(LagPolicy::Skip);
  FakeFfmpeg ffmpeg;
  std::vector<std::string> crashes;
  std::unique_ptr<CameraCapture> cam;

  explicit Fixture(std::string program = "") {
    CameraCapture::Options o;
    o.frames = hub;
    o.host = host;
    o.ffmpeg = program.empty() ? ffmpeg.program.string() : program;
    o.on_crash = [this](const std::string& d) { crashes.push_back(d); };
    cam = std::make_unique<CameraCapture>(std::move(o));
  }

  // Waits in slices of at most 50 ms until an item arrives or the time is up. Any other receive
  // status just means another try, and nullptr means that no picture came.
  JpegFrame next(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      auto r = rx->recv_for(std::chrono::milliseconds(50));
      if (r.status == RecvStatus::Item) return *r.item;
    }
    return nullptr;
  }
};

// Built in three pieces because a hex escape takes as many hex digits as follow: in "\xD8fake" the
// f and a would be read as part of the number.
const std::string kFakeJpeg = std::string("\xFF\xD8", 2) + "fake" + std::string("\xFF\xD9", 2);

// A missing picture becomes an empty string, so a time-out shows up as a failed comparison and not
// as a null dereference.
std::string text(const JpegFrame& f) { return f ? std::string(f->begin(), f->end()) : std::string(); }

}  // namespace

TEST(CameraChoice, OnlyEnumeratedDevicesByNameOrIndex) {
  const std::vector<CameraDevice> devs{{0, "Integrated Camera", "/dev/video0"}, {7, "Cam B", "/dev/video7"}};
  struct Case {
    std::uint32_t index;
    std::optional<std::string> name;
    std::optional<std::string> want_path;
  };
  // The index is compared with the device's own number, not its place in the list: 7 finds the
  // second entry and 3 finds nothing. Names must match exactly, including case, and a name that
  // matches nothing does not fall back to the index.
  const Case cases[] = {
      {7, std::nullopt, "/dev/video7"},
      {0, std::string(""), "/dev/video0"},        // an empty name counts as none
      {0, std::string("Cam B"), "/dev/video7"},   // the name wins over the index
      {3, std::nullopt, std::nullopt},
      {0, std::string("/dev/video7"), std::nullopt},  // page text never becomes a path
      {0, std::string("../../dev/sda"), std::nullopt},
      {0, std::string("cam b"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = choose_camera(devs, c.index, c.name);
    EXPECT_EQ(d ? std::optional<std::string>(d->path) : std::nullopt, c.want_path) << c.index << " " << c.name.value_or("-");
  }
}

TEST(CameraInput, FallbackRunsFfmpegOnTheEnumeratedDeviceAndPublishesItsPictures) {
  Fixture f;
  // Index 0 belongs to the other camera, so reaching /dev/video7 shows that the name decided.
  f.cam->start({0, std::string("Cam B"), 25.0});
  EXPECT_EQ(text(f.next()), kFakeJpeg);
  ASSERT_EQ(f.host->started, std::vector<std::string>{"Cam B"});  // native tried first
  EXPECT_EQ(f.host->fps, 25.0);
  ASSERT_TRUE(eventually([&] { return f.ffmpeg.argv().size() == camera_fallback_args("").size(); }));
  // The whole list is compared because order matters to ffmpeg: options before -i apply to the
  // device, later ones to the output. The requested 25 reached the native host, yet the fallback
  // asks the device for 30. scale=-2:720 fixes the height and picks an even width that keeps the
  // shape.
  const std::vector<std::string> want = {
      "-fflags", "+nobuffer", "-flags", "low_delay", "-max_delay", "0", "-probesize", "32", "-analyzeduration", "0",
      "-thread_queue_size", "4", "-use_wallclock_as_timestamps", "1", "-f", "v4l2", "-framerate", "30", "-i",
      "/dev/video7", "-vf", "scale=-2:720", "-vsync", "0", "-vcodec", "mjpeg", "-q:v", "5", "-flush_packets", "1",
      "-f", "image2pipe", "-"};
  EXPECT_EQ(f.ffmpeg.argv(), want);
  EXPECT_TRUE(f.crashes.empty());
  EXPECT_EQ(f.cam->picture_rate(), 30) << "the rate the fallback asks the device for";
}

TEST(CameraInput, StartingAgainKillsAndReapsTheFirstChildBeforeTheSecondRuns) {
  Fixture f;
  f.cam->start({7, std::nullopt, std::nullopt});
  ASSERT_EQ(text(f.next()), kFakeJpeg);
  const long first = f.cam->fallback_pid();
  ASSERT_GT(first, 0);
  f.cam->start({0, std::nullopt, std::nullopt});
  // Checked without waiting, so start() must not return until the old child is gone. Two children
  // could otherwise compete for one device.
  EXPECT_TRUE(process_gone(first));  // killed and reaped: not even a zombie is left
  // The old thread's black picture comes before the new camera's first.
  auto black = f.next();
  ASSERT_TRUE(black);
  auto size = decode_size(black);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1280);
  EXPECT_EQ(size->height, 720);
  EXPECT_EQ(text(f.next()), kFakeJpeg);
  const long second = f.cam->fallback_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_gone(second));
  // Destroying the capture must end the child as well, again without any wait before the check.
  f.cam.reset();
  EXPECT_TRUE(process_gone(second));
}

TEST(CameraInput, StopKillsTheChildAndPublishesOneBlackPicture) {
  Fixture f;
  f.cam->start({7, std::nullopt, std::nullopt});
  ASSERT_EQ(text(f.next()), kFakeJpeg);
  const long pid = f.cam->fallback_pid();
  ASSERT_GT(pid, 0);
  f.cam->stop();
  auto black = f.next();
  ASSERT_TRUE(black);
  EXPECT_TRUE(decode_size(black));
  // Unlike a second start, a stop is allowed to finish a little later, so this polls. Once the
  // fallback reports that it is not running, the child must already be reaped.
  ASSERT_TRUE(eventually([&] { return !f.cam->fallback_running(); }));
  EXPECT_TRUE(process_gone(pid));
  // 300 ms of silence shows that the black picture was sent once and that no camera picture
  // followed it.
  EXPECT_FALSE(f.next(std::chrono::milliseconds(300)));
}

TEST(CameraInput, TheNativeSessionWhenItRunsAndNoCameraForUnknownDevices) {
  Fixture f;
  f.host->native_ok = true;
  f.cam->start({0, std::string("Integrated Camera"), std::nullopt});
  EXPECT_FALSE(f.cam->fallback_running());
  ASSERT_TRUE(f.host->sink);
  // Three bytes of value 7, which is no JPEG; the size alone identifies them on the far side of
  // the hub.
  f.host->sink->deliver(std::make_shared<const std::vector<std::uint8_t>>(3, 7));
  EXPECT_EQ(f.next()->size(), 3u);
  EXPECT_EQ(f.cam->picture_rate(), 24000.0 / 1001) << "the session's own rate";
  f.cam->stop();
  EXPECT_FALSE(f.host->sink);
  EXPECT_EQ(f.cam->picture_rate(), 0);

  // Not in the enumeration: neither the native session nor ffmpeg starts.
  f.cam->start({0, std::string("/dev/sda"), std::nullopt});
  f.cam->start({42, std::nullopt, std::nullopt});
  EXPECT_EQ(f.host->started.size(), 1u);
  EXPECT_FALSE(f.cam->fallback_running());
  EXPECT_FALSE(std::filesystem::exists(f.ffmpeg.argv_file));
  EXPECT_EQ(f.cam->detect_fps("Cam B"), 59.94);
  EXPECT_EQ(f.cam->detect_fps("No Such Camera"), 0);
}

TEST(CameraInput, RealFfmpegTestPictureThroughTheFallback) {
  // The real ffmpeg with its test source in place of the device: every other
  // argument as the fallback passes it. Like a camera, the source runs at its
  // own rate (-re) with timestamps in microseconds (a device's time base), so
  // the wall-clock timestamps of two pictures never fall on one tick.
  TempDir dir;
  const auto wrapper = dir.path() / "ffmpeg";
  // Each rewritten argument is appended to the list, then shift drops the n originals; the loop
  // walks the list as it was at the start. For example "-f v4l2 -framerate 30 -i /dev/video7"
  // becomes "-f lavfi -re -i testsrc2=...". -framerate goes together with its value because the
  // test source carries its own rate.
  write_script(wrapper,
               "n=$#; skip=0\n"
               "for a in \"$@\"; do\n"
               "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
               "  case \"$a\" in\n"
               "    -framerate) skip=1; continue ;;\n"
               "    -i) set -- \"$@\" -re ;;\n"
               "    v4l2) a=lavfi ;;\n"
               "    /dev/video*) a=testsrc2=size=1280x720:rate=30,settb=1/1000000 ;;\n"
               "  esac\n"
               "  set -- \"$@\" \"$a\"\n"
               "done\n"
               "shift $n\n"
               "exec ffmpeg -hide_banner -loglevel error -nostdin \"$@\"\n");
  Fixture f(wrapper.string());
  f.cam->start({7, std::nullopt, std::nullopt});
  // Several pictures, so that a stream which stalls after its first one fails. The long wait
  // leaves room for a slow start of ffmpeg.
  for (int i = 0; i < 5; ++i) {
    auto jpeg = f.next(std::chrono::seconds(20));
    ASSERT_TRUE(jpeg) << "picture " << i;
    auto size = decode_size(jpeg);
    ASSERT_TRUE(size) << "picture " << i << " does not decode";
    EXPECT_EQ(size->width, 1280);
    EXPECT_EQ(size->height, 720);
  }
  // Read before the stop, while the child is still there to be named.
  const long pid = f.cam->fallback_pid();
  f.cam->stop();
  ASSERT_TRUE(eventually([&] { return !f.cam->fallback_running(); }));
  EXPECT_TRUE(process_gone(pid));
}

TEST(CameraCommands, ListStartStopThroughTheDispatcher) {
  zx::test::TestApp t;
  auto host = std::make_shared<FakeCameraHost>();
  FakeFfmpeg ffmpeg;
  auto st = t.app().state<CameraState>();
  {
    CameraCapture::Options o;
    // Publishes into the application's own hub, which is where the subscription below listens.
    o.frames = st->frames;
    o.host = host;
    o.ffmpeg = ffmpeg.program.string();
    auto cap = std::make_shared<CameraCapture>(std::move(o));
    // The capture and control members get the same object, so both lead to the fake host. The
    // enclosing block releases the lock before the first command runs.
    std::lock_guard<std::mutex> lock(st->mu);
    st->capture = cap;
    st->control = cap;
  }
  auto list = t.call("camera_list");
  ASSERT_TRUE(list.ok) << list.error;
  // The exact text also shows that device paths are not handed to the page, only the index and
  // name.
  EXPECT_EQ(list.value.dump(), R"([{"index":0,"name":"Integrated Camera"},{"index":7,"name":"Cam B"}])");
  auto rx = st->frames->subscribe();
  EXPECT_TRUE(t.call("camera_start", {{"deviceIndex", 7}}).ok);
  auto r = rx->recv_for(std::chrono::seconds(10));
  ASSERT_EQ(r.status, RecvStatus::Item);
  EXPECT_EQ(text(*r.item), kFakeJpeg);
  EXPECT_TRUE(t.call("camera_stop").ok);
  auto fps = t.call("get_camera_fps", {{"deviceName", "Cam B"}});
  ASSERT_TRUE(fps.ok);
  EXPECT_EQ(fps.value, 59.94);
  EXPECT_FALSE(t.call("camera_start", {{"deviceIndex", -1}}).ok);  // argument errors come from the dispatcher
}

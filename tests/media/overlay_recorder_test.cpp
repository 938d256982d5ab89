// The overlay recorder and the PNG snapshot: the alpha kept through PNG and
// ProRes 4444, the constant 30 fps timeline on the wall clock (a silent
// source, a late first picture, a stop noticed late), the maximum duration,
// one recording at a time, and quit finishing the movie.
#include "media/overlay_recorder.hpp"

#include "core/app.hpp"
#include "media/fakes.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"
#include "support/media_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

namespace {

AlphaFramePtr bgra_frame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> first_pixel,
                         std::uint8_t fill = 128) {
  auto px = std::make_shared<PixelBuffer>(std::size_t(w) * h * 4, fill);
  std::copy(first_pixel.begin(), first_pixel.end(), px->data());
  auto f = std::make_shared<AlphaFrame>();
  f->pixels = px;
  f->width = w;
  f->height = h;
  return f;
}

AlphaFramePtr solid_frame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra) {
  auto px = std::make_shared<PixelBuffer>(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px->size(); i += 4) std::copy(bgra.begin(), bgra.end(), px->data() + i);
  auto f = std::make_shared<AlphaFrame>();
  f->pixels = px;
  f->width = w;
  f->height = h;
  return f;
}

// The RGBA pixels and colour type of a PNG file, through libpng.
struct PngRead {
  int color_type = -1;
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};
PngRead read_png(const std::filesystem::path& p) {
  PngRead out;
  // Closed by its owner on every way out, the error's jump included.
  const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngRead{};
  }
  png_init_io(png, f.get());
  png_read_info(png, info);
  out.w = png_get_image_width(png, info);
  out.h = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.rgba.resize(std::size_t(out.w) * out.h * 4);
  std::vector<png_bytep> rows(out.h);
  for (std::uint32_t y = 0; y < out.h; ++y) rows[y] = out.rgba.data() + std::size_t(y) * out.w * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

}  // namespace

TEST(OverlaySnapshot, KeepsAlphaAndSwapsToRgba) {
  test::TempDir dir;
  auto frame = bgra_frame(3, 2, {10, 20, 30, 40}, 0);  // the rest fully transparent
  const auto path = dir.path() / "snap.png";
  auto r = overlay_recorder::save_png(path, *frame);
  ASSERT_TRUE(r.ok()) << r.error();
  auto png = read_png(path);
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGBA);
  ASSERT_EQ(png.w, 3u);
  ASSERT_EQ(png.h, 2u);
  EXPECT_EQ((std::vector<std::uint8_t>(png.rgba.begin(), png.rgba.begin() + 4)),
            (std::vector<std::uint8_t>{30, 20, 10, 40}));
  EXPECT_EQ(png.rgba[4 * 5 + 3], 0) << "a transparent pixel must stay transparent";
  // Written through a temporary file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(OverlaySnapshot, RefusesPathsThatWouldLoseTheFileOrItsAlpha) {
  test::TempDir dir;
  auto frame = bgra_frame(2, 2, {0, 0, 0, 0});
  struct Case {
    std::filesystem::path path;
    std::string error_start;
  };
  const Case cases[] = {
      {"snap.png", "Save path is invalid: "},
      {dir.path() / "missing" / "snap.png", "Save directory does not exist: "},
      {dir.path() / "snap.jpg", "Snapshot path must end in .png"},
      {dir.path() / "snap", "Snapshot path must end in .png"},
  };
  for (const auto& c : cases) {
    auto r = overlay_recorder::save_png(c.path, *frame);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
  // Fewer pixels than the size claims.
  auto short_frame = bgra_frame(2, 2, {0, 0, 0, 0});
  auto f = *short_frame;
  f.height = 3;
  auto r = overlay_recorder::save_png(dir.path() / "x.png", f);
  EXPECT_EQ(r.error(), "Failed to build the PNG buffer");
}

TEST(OverlaySnapshot, UpperCaseExtensionIsAccepted) {
  test::TempDir dir;
  auto r = overlay_recorder::save_png(dir.path() / "SNAP.PNG", *bgra_frame(2, 2, {1, 2, 3, 4}));
  EXPECT_TRUE(r.ok()) << r.error();
}

namespace {

struct Encoded {
  Expected<void> result;
  int max_duration_calls = 0;
  nlohmann::json stream;
};

using Feed = std::function<void(AlphaChannel&, const std::atomic<bool>& on, overlay_recorder::StopRequest&)>;

// Runs one encode; `feed` pushes pictures into the channel from its own
// thread while `on`, and may post a stop.
Encoded encode(const std::filesystem::path& path, std::chrono::milliseconds max, const Feed& feed,
               std::optional<std::chrono::steady_clock::time_point> start = std::nullopt) {
  AlphaChannel ch(4);
  overlay_recorder::StopRequest stop;
  std::atomic<bool> feeding{true};
  std::thread producer([&] { feed(ch, feeding, stop); });
  overlay_recorder::EncodeOptions o;
  o.path = path.string();
  o.max_duration = max;
  o.start = start;
  Encoded out;
  o.on_max_duration = [&] { ++out.max_duration_calls; };
  out.result = overlay_recorder::run_encode(ch, stop, o);
  feeding = false;
  producer.join();
  if (auto probe = test::ffprobe(path)) out.stream = test::probe_stream(*probe, "video");
  return out;
}

int frame_count(const nlohmann::json& stream) { return std::stoi(stream.value("nb_read_frames", "0")); }

// The RGBA pixel (x, y) of every picture of a movie.
std::vector<std::array<std::uint8_t, 4>> pixel_of_each_frame(const std::filesystem::path& path, int w, int h, int x,
                                                             int y) {
  std::vector<std::array<std::uint8_t, 4>> out;
  auto raw = test::run_capture("ffmpeg -v error -i '" + path.string() + "' -pix_fmt rgba -f rawvideo -");
  if (!raw) return out;
  const std::size_t frame = std::size_t(w) * h * 4;
  for (std::size_t at = 0; at + frame <= raw->size(); at += frame) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw->data() + at + (std::size_t(y) * w + x) * 4);
    out.push_back({p[0], p[1], p[2], p[3]});
  }
  return out;
}

}  // namespace

TEST(OverlayRecording, ProRes4444WithAlphaAtThirtyFramesPerSecond) {
  test::TempDir dir;
  const auto path = dir.path() / "overlay.mov";
  auto e = encode(path, 1000ms, [](AlphaChannel& ch, const std::atomic<bool>& on, auto&) {
    for (int i = 0; on; ++i) {
      (void)ch.try_send(bgra_frame(64, 48, {0, 0, 0, 0}, 128));
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ(e.max_duration_calls, 1);
  ASSERT_FALSE(e.stream.is_null());
  EXPECT_EQ(e.stream.value("codec_name", ""), "prores");
  EXPECT_EQ(e.stream.value("profile", ""), "4444");
  // The decoder hands 4444 out as 12-bit; what matters is that alpha is there.
  EXPECT_EQ(e.stream.value("pix_fmt", "").rfind("yuva444p", 0), 0u) << e.stream.value("pix_fmt", "");
  EXPECT_EQ(e.stream.value("r_frame_rate", ""), "30/1");
  // A transparent pixel stays transparent, a half-transparent one half.
  auto raw = test::run_capture("ffmpeg -v error -i '" + path.string() +
                               "' -frames:v 1 -pix_fmt rgba -f rawvideo -");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u * 48 * 4);
  EXPECT_LE(static_cast<std::uint8_t>((*raw)[3]), 2);
  EXPECT_NEAR(static_cast<std::uint8_t>((*raw)[64 * 4 * 20 + 4 * 20 + 3]), 128, 3);
  EXPECT_EQ(e.stream.value("width", 0), 64);
  EXPECT_EQ(frame_count(e.stream), 30);
}

TEST(OverlayRecording, SilentSourceStillGivesOnePicturePerInterval) {
  test::TempDir dir;
  const auto path = dir.path() / "silent.mov";
  // One picture, then silence for the rest of the second.
  auto e = encode(path, 1000ms, [](AlphaChannel& ch, const std::atomic<bool>&, auto&) {
    (void)ch.try_send(bgra_frame(32, 32, {1, 2, 3, 4}));
  });
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ(frame_count(e.stream), 30);
}

TEST(OverlayRecording, TimelineCountsFromTheStartAndTheFirstPictureFillsTheWait) {
  test::TempDir dir;
  const auto path = dir.path() / "late.mov";
  // The capture's first picture comes 600 ms after the start (red), a second
  // one (blue) 100 ms later; the movie still lasts the one second asked.
  const auto t0 = std::chrono::steady_clock::now();
  auto e = encode(
      path, 1000ms,
      [t0](AlphaChannel& ch, const std::atomic<bool>&, auto&) {
        std::this_thread::sleep_until(t0 + 600ms);
        (void)ch.try_send(solid_frame(32, 32, {0, 0, 255, 255}));
        std::this_thread::sleep_until(t0 + 700ms);
        (void)ch.try_send(solid_frame(32, 32, {255, 0, 0, 255}));
      },
      t0);
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ(e.max_duration_calls, 1);
  EXPECT_EQ(frame_count(e.stream), 30);
  const auto px = pixel_of_each_frame(path, 32, 32, 5, 5);
  ASSERT_EQ(px.size(), 30u);
  // Red for every index before the first picture came (a timeline counted
  // from the first picture would show blue from its fourth index); blue at
  // the end.
  for (int i = 0; i < 18; ++i)
    EXPECT_TRUE(px[i][0] > 200 && px[i][2] < 50) << "index " << i << " is not the first picture";
  EXPECT_TRUE(px[29][2] > 200 && px[29][0] < 50) << "the last index is not the newest picture";
}

TEST(OverlayRecording, StopEndsTheMovieAtTheMomentItWasAsked) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;
    bool pictures_before_stop;
  };
  // A stop half a second in; a stop dated at the start, which the recorder
  // sees with the capture's first picture waiting (that picture still makes
  // a one-picture movie).
  const Case cases[] = {{"half.mov", 500ms, true}, {"instant.mov", 0ms, false}};
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto path = dir.path() / c.name;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    auto e = encode(
        path, 10000ms,
        [&](AlphaChannel& ch, const std::atomic<bool>& on, overlay_recorder::StopRequest& stop) {
          if (!c.pictures_before_stop) {
            (void)ch.try_send(bgra_frame(32, 32, {0, 0, 0, 255}));
            stop.request(t0);
          }
          for (int i = 0; on; ++i) {
            (void)ch.try_send(bgra_frame(32, 32, {std::uint8_t(i), 0, 0, 255}));
            if (!stop.requested() && std::chrono::steady_clock::now() >= t0 + c.stop_after) stop.request();
            stopped_at = stop.at();
            std::this_thread::sleep_for(10ms);
          }
        },
        t0);
    ASSERT_TRUE(e.result.ok()) << e.result.error();
    ASSERT_TRUE(stopped_at);
    EXPECT_EQ(e.max_duration_calls, 0) << c.name;
    // Every interval that began before the stop, whenever the timeline saw it.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*stopped_at - t0).count();
    const int want = std::max<int>(1, static_cast<int>((ns * 30 + 999999999) / 1000000000));
    EXPECT_EQ(frame_count(e.stream), want) << c.name;
    if (c.pictures_before_stop) { EXPECT_NEAR(want, 15, 3) << c.name; }
  }
}

TEST(OverlayRecording, NoFirstFrameIsAnErrorAndClosedCaptureEndsTheMovie) {
  test::TempDir dir;
  {
    AlphaChannel ch(4);
    ch.close();
    overlay_recorder::StopRequest stop;
    overlay_recorder::EncodeOptions o;
    o.path = (dir.path() / "none.mov").string();
    o.first_frame_wait = 200ms;
    auto r = overlay_recorder::run_encode(ch, stop, o);
    EXPECT_EQ(r.error(), "No frame arrived from the alpha capture within 5 seconds");
    EXPECT_FALSE(std::filesystem::exists(o.path)) << "no empty movie is left";
  }
  {
    // The wait counts from the recording's start, the capture's preparation
    // (a capture that never films) included; a picture waiting meanwhile
    // is not filmed.
    AlphaChannel ch(4);
    (void)ch.try_send(bgra_frame(32, 32, {1, 2, 3, 4}));
    overlay_recorder::StopRequest stop;
    overlay_recorder::EncodeOptions o;
    o.path = (dir.path() / "late.mov").string();
    o.filming = std::make_shared<StopSignal>();
    o.start = std::chrono::steady_clock::now() - 4800ms;
    const auto called = std::chrono::steady_clock::now();
    auto r = overlay_recorder::run_encode(ch, stop, o);
    EXPECT_EQ(r.error(), "No frame arrived from the alpha capture within 5 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - called, 4s) << "the wait began at the start, not at the call";
    EXPECT_FALSE(std::filesystem::exists(o.path));
  }
  {
    // Given up (quit) before the first picture: a picture that comes after
    // makes no movie.
    AlphaChannel ch(4);
    overlay_recorder::StopRequest stop;
    overlay_recorder::EncodeOptions o;
    o.path = (dir.path() / "given-up.mov").string();
    o.first_picture = std::make_shared<overlay_recorder::FirstPicture>();
    EXPECT_TRUE(o.first_picture->give_up());
    (void)ch.try_send(bgra_frame(32, 32, {1, 2, 3, 4}));
    auto r = overlay_recorder::run_encode(ch, stop, o);
    EXPECT_EQ(r.error(), overlay_recorder::kStoppedBeforeFirstPicture);
    EXPECT_FALSE(std::filesystem::exists(o.path));
    EXPECT_FALSE(o.first_picture->take());
  }
  // A capture that ends mid-recording leaves a finished, playable movie.
  const auto path = dir.path() / "ended.mov";
  auto e = encode(path, 10000ms, [](AlphaChannel& ch, const std::atomic<bool>&, auto&) {
    (void)ch.try_send(bgra_frame(32, 32, {1, 2, 3, 4}));
    std::this_thread::sleep_for(300ms);
    ch.close();
  });
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ(e.max_duration_calls, 0);
  EXPECT_EQ(e.stream.value("codec_name", ""), "prores");
  EXPECT_GE(std::stoi(e.stream.value("nb_read_frames", "0")), 5);
}

TEST(OverlayRecording, SizeChangeEndsWithAnErrorButAFinishedFile) {
  test::TempDir dir;
  const auto path = dir.path() / "resized.mov";
  auto e = encode(path, 3000ms, [](AlphaChannel& ch, const std::atomic<bool>&, auto&) {
    (void)ch.send(bgra_frame(32, 32, {1, 2, 3, 4}));
    std::this_thread::sleep_for(200ms);
    (void)ch.send(bgra_frame(16, 16, {1, 2, 3, 4}));
  });
  ASSERT_FALSE(e.result.ok());
  EXPECT_EQ(e.result.error().rfind("sws.run failed: ", 0), 0u) << e.result.error();
  EXPECT_EQ(e.stream.value("codec_name", ""), "prores");
}

namespace {

// The application with its output-1 transparent capture over a stand-in
// engine that hands out 2x1 pictures without pause.
struct RecorderApp {
  test::TestApp t;
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  std::mutex mu;
  std::vector<nlohmann::json> statuses;

  RecorderApp() {
    CaptureSource s{CaptureSource::Kind::Window, 7, "Zemlox-QTV Receiver", 7};
    s.pid = ::getpid();
    engine->targets = {s};
    engine->unlimited = true;
    auto cap = t.app().state<AlphaCaptureState>();
    cap->set_engine(engine);
    cap->set_backdrop(nullptr);  // no receiver window here: nothing to make transparent
    cap->set_window_search(3, 10ms);
    t.app().add_event_sink([this](const std::string& ev, const nlohmann::json& p) {
      if (ev != "overlay-recording-status") return;
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(p);
    });
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return statuses;
  }
};

}  // namespace

TEST(OverlayRecorderCommands, TwoStartsAtOnceGiveOneRecording) {
  RecorderApp a;
  const auto path = (a.t.root() / "rec.mov").string();
  Expected<void> r1, r2;
  std::thread other([&] { r2 = overlay_recorder::start(a.t.app(), path, 30); });
  r1 = overlay_recorder::start(a.t.app(), path, 30);
  other.join();
  EXPECT_NE(r1.ok(), r2.ok());
  EXPECT_EQ((r1.ok() ? r2 : r1).error(), "Overlay recording is already in progress");
  EXPECT_EQ(a.t.call("start_overlay_recording", {{"outputPath", path}, {"maxDurationSecs", 30}}).error,
            "Overlay recording is already in progress");
  EXPECT_TRUE(a.t.call("overlay_recording_active").value.get<bool>());

  // Quit's list stops it and waits for the movie.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.t.app().outputs().held_names(), std::vector<std::string>{"Overlay Recording"});
  a.t.app().outputs().stop_held();
  EXPECT_TRUE(a.t.app().state<OverlayRecorderState>()->empty());
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::probe_stream(*probe, "video").value("codec_name", ""), "prores");
  ASSERT_FALSE(a.seen().empty());
  EXPECT_EQ(a.seen().back(), (nlohmann::json{{"state", "stopped"}}));

  // Stopping when idle, twice, answers null.
  EXPECT_TRUE(a.t.call("stop_overlay_recording").ok);
  EXPECT_TRUE(a.t.call("stop_overlay_recording").ok);
}

TEST(OverlayRecorderCommands, QuitBeforeTheFirstPictureSaysSoAndLeavesNoFile) {
  RecorderApp a;
  a.engine->unlimited = false;  // the capture films, no picture comes yet
  const auto path = a.t.root() / "waiting.mov";
  ASSERT_TRUE(a.t.call("start_overlay_recording", {{"outputPath", path.string()}, {"maxDurationSecs", 60}}).ok);
  const auto plan = a.t.app().outputs().plan_quit();
  EXPECT_EQ(plan.unwritten, std::vector<std::string>{"Overlay Recording"});
  EXPECT_TRUE(plan.finishing.empty());
  a.engine->grant(10);  // pictures after quit gave it up
  (void)a.t.app().outputs().stop_held();
  EXPECT_TRUE(a.t.app().state<OverlayRecorderState>()->empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_FALSE(a.seen().empty());
  EXPECT_EQ(a.seen().back(),
            (nlohmann::json{{"state", "error"}, {"message", overlay_recorder::kStoppedBeforeFirstPicture}}));

  // With its first picture (the file exists from then on), quit finishes it.
  {
    std::lock_guard<std::mutex> lock(a.engine->mu);
    a.engine->unlimited = true;
  }
  a.engine->cv.notify_all();
  const auto kept = a.t.root() / "kept.mov";
  ASSERT_TRUE(a.t.call("start_overlay_recording", {{"outputPath", kept.string()}, {"maxDurationSecs", 60}}).ok);
  ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(kept); }, 10000));
  EXPECT_EQ(a.t.app().outputs().plan_quit().finishing, std::vector<std::string>{"Overlay Recording"});
  (void)a.t.app().outputs().stop_held();
  auto probe = test::ffprobe(kept);
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::probe_stream(*probe, "video").value("codec_name", ""), "prores");
  EXPECT_EQ(a.seen().back(), (nlohmann::json{{"state", "stopped"}}));
}

TEST(OverlayRecorderCommands, TheShortestMaxDurationRecordsOneSecondThenReports) {
  RecorderApp a;
  const auto path = (a.t.root() / "short.mov").string();
  auto r = a.t.call("start_overlay_recording", {{"outputPath", path}, {"maxDurationSecs", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(test::poll_until([&] { return a.seen().size() >= 2; }, 10000));
  auto s = a.seen();
  EXPECT_EQ(s[0], (nlohmann::json{{"state", "max_duration_reached"}}));
  EXPECT_EQ(s[1], (nlohmann::json{{"state", "stopped"}}));
  ASSERT_TRUE(test::poll_until([&] { return a.t.app().state<OverlayRecorderState>()->empty(); }, 5000));
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(frame_count(test::probe_stream(*probe, "video")), 30);
}

TEST(OverlayRecorderCommands, BadPathsAreRefusedWithoutARecording) {
  RecorderApp a;
  EXPECT_EQ(a.t.call("start_overlay_recording", {{"outputPath", "rec.mov"}, {"maxDurationSecs", 5}}).error,
            "Save path is invalid: rec.mov");
  const auto missing = a.t.root() / "nope";
  EXPECT_EQ(a.t.call("start_overlay_recording",
                     {{"outputPath", (missing / "rec.mov").string()}, {"maxDurationSecs", 5}}).error,
            "Recording directory does not exist: " + missing.string());
  EXPECT_TRUE(a.t.app().state<OverlayRecorderState>()->empty());
  EXPECT_FALSE(a.t.app().state<AlphaCaptureState>()->running());
  // The snapshot through the command: a .png lands, a .jpg is refused.
  const auto png = a.t.root() / "snap.png";
  auto r = a.t.call("capture_overlay_png_snapshot", {{"outputPath", png.string()}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_png(png).color_type, PNG_COLOR_TYPE_RGBA);
  EXPECT_FALSE(a.t.call("capture_overlay_png_snapshot", {{"outputPath", (a.t.root() / "s.jpg").string()}}).ok);
}

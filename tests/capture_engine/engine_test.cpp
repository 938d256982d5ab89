// The X11 capture engine against real windows on the test's X server.
#include "capture_engine/engine.hpp"
#include "capture_engine/x_request_count.hpp"
#include "capture_engine/x_test_window.hpp"
#include "media/alpha_capture.hpp"

#include <gtest/gtest.h>
#include <xcb/shm.h>
#include <xcb/sync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace zx;
using caplet::XcbCaptureEngine;
using zx::test::XTestWindow;

namespace {

std::uint32_t pattern(int x, int y) {
  return (static_cast<std::uint32_t>(x & 255) << 16) | (static_cast<std::uint32_t>(y & 255) << 8) |
         static_cast<std::uint32_t>((x * 7 + y * 3) & 255);
}

// Checks a BGRA picture against `pattern` shifted by (ox, oy); answers the
// first mismatch. A negative `alpha`: the alpha byte is not looked at.
std::string mismatch(const EngineFrame& f, int ox, int oy, int alpha = 255) {
  if (!f.data) return "no data";
  if (f.data->size() != static_cast<std::size_t>(f.width) * f.height * 4) return "wrong size";
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.data->data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
      const std::uint32_t want = pattern(static_cast<int>(x) + ox, static_cast<int>(y) + oy);
      if (p[0] != (want & 255) || p[1] != ((want >> 8) & 255) || p[2] != ((want >> 16) & 255) ||
          (alpha >= 0 && p[3] != alpha)) {
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " = " + std::to_string(p[0]) + " " +
               std::to_string(p[1]) + " " + std::to_string(p[2]) + " " + std::to_string(p[3]);
      }
    }
  }
  return "";
}

CaptureOptions window_options(std::uint32_t id, std::optional<CaptureArea> crop = std::nullopt) {
  CaptureOptions o;
  o.fps = 60;
  o.source = CaptureSource{CaptureSource::Kind::Window, id, "", id};
  o.crop = crop;
  return o;
}

// Whether every pixel of `f` has the colour `want(x, y)` (0xRRGGBB), with
// alpha 255 too when `opaque`.
template <typename Want>
bool shows(const EngineFrame& f, Want want, bool opaque) {
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.data->data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
      const std::uint32_t c = want(static_cast<int>(x), static_cast<int>(y));
      if (p[0] != (c & 255) || p[1] != ((c >> 8) & 255) || p[2] != ((c >> 16) & 255) || (opaque && p[3] != 255)) {
        return false;
      }
    }
  }
  return true;
}

// Of the next `tries` pictures, the first that shows `want` (as shows());
// nullopt when none does.
template <typename Want>
std::optional<EngineFrame> next_showing(Capturer& cap, Want want, bool opaque, int tries = 10) {
  for (int k = 0; k < tries; ++k) {
    auto f = cap.get_next_frame();
    EXPECT_TRUE(f && f->data);
    if (!f || !f->data) return std::nullopt;
    if (shows(*f, want, opaque)) return f;
  }
  return std::nullopt;
}

std::unique_ptr<Capturer> build(XcbCaptureEngine& e, const CaptureOptions& o) {
  auto r = e.build(o);
  EXPECT_TRUE(r.capturer) << (r.failure ? capturer_build_error_name(r.failure->kind) : "");
  if (r.capturer) { EXPECT_TRUE(r.capturer->start_capture().ok()); }
  return std::move(r.capturer);
}

// A 320 x 180 window showing `pattern`, a capture of it, and a pen that
// draws red into it.
struct PatternedWindow {
  XTestWindow w;
  std::unique_ptr<Capturer> cap;
  xcb_gcontext_t red;
  PatternedWindow(XcbCaptureEngine& engine, const char* title, int x, int y) : w(title, x, y, 320, 180) {
    w.fill(pattern);
    cap = build(engine, window_options(w.id()));
    red = w.pen(0x00ff0000u);
  }
};

// Fills the whole 160 x 90 window `w` in a new colour, again and again,
// `pause()` apart, until `done`. The window's connection is used by the
// thread alone until it is joined.
template <typename Pause>
std::thread repaint_until(XTestWindow& w, const std::atomic<bool>& done, Pause pause) {
  return std::thread([&w, &done, pause]() mutable {
    const xcb_gcontext_t gc = xcb_generate_id(w.conn());
    xcb_create_gc(w.conn(), gc, w.id(), 0, nullptr);
    for (std::uint32_t colour = 1; !done; ++colour) {
      xcb_change_gc(w.conn(), gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t all{0, 0, 160, 90};
      xcb_poly_fill_rectangle(w.conn(), w.id(), gc, 1, &all);
      w.sync();
      std::this_thread::sleep_for(pause());
    }
    xcb_free_gc(w.conn(), gc);
    w.sync();
  });
}

class XcbEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zx::test::have_display()) GTEST_SKIP() << "needs an X server (DISPLAY)";
  }
  // Runs `body` with pictures copied by the server, then read by GetImage.
  template <typename Body>
  void both_ways(Body body) {
    for (const bool on_server : {true, false}) {
      SCOPED_TRACE(on_server ? "copied by the server" : "read by GetImage");
      engine.set_server_copy(on_server);
      body();
    }
  }
  void reused_pictures_show_the_window();
  XcbCaptureEngine engine;
};

}  // namespace

TEST_F(XcbEngine, ListsDisplaysThenTheViewableWindows) {
  XTestWindow w("Zemlox-QTV Receiver (list test)", 10, 10, 64, 48);
  const auto targets = engine.get_all_targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_TRUE(targets.front().is_display());
  bool displays_done = false, found = false;
  for (const auto& t : targets) {
    if (t.is_window()) displays_done = true;
    EXPECT_FALSE(displays_done && t.is_display()) << "a display after a window";
    EXPECT_EQ(t.id, t.handle);
    if (t.is_window() && t.id == w.id()) {
      found = true;
      EXPECT_EQ(t.title, "Zemlox-QTV Receiver (list test)");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(engine.has_permission());
  EXPECT_TRUE(engine.request_permission());
  EXPECT_TRUE(engine.is_supported());
}

TEST_F(XcbEngine, CapturesTheWindowsPixelsAndTheCrop) {
  XTestWindow w("capture pixels", 30, 40, 320, 180);
  w.fill(pattern);
  auto cap = build(engine, window_options(w.id()));
  ASSERT_TRUE(cap);
  auto f = cap->get_next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, EngineFrame::Kind::Bgra);
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 180u);
  EXPECT_EQ(mismatch(*f, 0, 0), "");

  auto cropped = build(engine, window_options(w.id(), CaptureArea{10, 20, 100, 50}));
  ASSERT_TRUE(cropped);
  auto c = cropped->get_next_frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 100u);
  EXPECT_EQ(c->height, 50u);
  EXPECT_EQ(mismatch(*c, 10, 20), "");
}

TEST_F(XcbEngine, WindowPixelsStayRightWhenCoveredOrPartlyOffScreen) {
  // A window without a pixmap of its own: the engine's redirection gives it
  // one, and what is drawn after the capture started stays readable.
  XTestWindow w("covered window", 100, 100, 256, 128, 24, false);
  auto cap = build(engine, window_options(w.id()));
  ASSERT_TRUE(cap);
  w.fill(pattern);
  XTestWindow cover("cover", 120, 110, 200, 100);
  cover.fill([](int, int) { return 0x00ff00ffu; });
  w.move(-100, -30);
  cover.raise();
  // Each picture is taken after the moves: the window's own pixels, whole.
  auto f = cap->get_next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(mismatch(*f, 0, 0), "");
}

TEST_F(XcbEngine, TransparentWindowsKeepPremultipliedAlphaOnlyWhenAsked) {
  XTestWindow w("rgba window", 50, 50, 64, 32, 32);
  // Half-transparent red, premultiplied as the server stores it.
  w.fill([](int, int) { return 0x80800000u; });
  CaptureOptions o = window_options(w.id());
  o.transparent = true;
  auto t = build(engine, o);
  ASSERT_TRUE(t);
  auto f = t->get_next_frame();
  ASSERT_TRUE(f && f->data);
  const std::uint8_t* p = f->data->data();
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 128, 128}));

  auto opaque = build(engine, window_options(w.id()));
  ASSERT_TRUE(opaque);
  auto g = opaque->get_next_frame();
  ASSERT_TRUE(g && g->data);
  const std::uint8_t* q = g->data->data();
  EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), (std::vector<int>{0, 0, 128, 255}));

  // Alpha that nobody reads is only that of an opaque capture: a
  // transparent one keeps the window's.
  o.alpha_ignored = true;
  auto kept = build(engine, o);
  ASSERT_TRUE(kept);
  auto k = kept->get_next_frame();
  ASSERT_TRUE(k && k->data);
  const std::uint8_t* r = k->data->data();
  EXPECT_EQ((std::vector<int>{r[0], r[1], r[2], r[3]}), (std::vector<int>{0, 0, 128, 128}));
}

TEST_F(XcbEngine, CapturesARectangleOfTheDisplay) {
  XTestWindow w("display rect", 200, 100, 64, 64);
  w.fill([](int x, int y) { return pattern(x + 200, y + 100); });
  CaptureOptions o;
  o.fps = 60;
  o.crop = CaptureArea{200, 100, 64, 64};  // the main display, this rectangle of it
  auto cap = build(engine, o);
  ASSERT_TRUE(cap);
  // The screen is shared with tests running beside this one: their windows
  // may pass over the rectangle, so the picture must match once it is clear.
  std::string last = "no picture";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!last.empty() && std::chrono::steady_clock::now() < end) {
    w.raise();
    auto f = cap->get_next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 64u);
    last = mismatch(*f, 200, 100);
  }
  EXPECT_EQ(last, "");
}

TEST_F(XcbEngine, EndsWhenTheWindowGoesAndFailsForUnknownSources) {
  auto w = std::make_unique<XTestWindow>("short-lived", 0, 0, 32, 32);
  auto cap = build(engine, window_options(w->id()));
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->get_next_frame());
  w.reset();
  std::optional<EngineFrame> f;
  for (int i = 0; i < 5; ++i) {
    f = cap->get_next_frame();
    if (!f) break;
  }
  EXPECT_FALSE(f);

  auto r = engine.build(window_options(0x7ffffff));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, CapturerBuildError::WindowNotFound);
  CaptureOptions d;
  d.source = CaptureSource{CaptureSource::Kind::Display, 0xfffff, "", 0xfffff};
  r = engine.build(d);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, CapturerBuildError::DisplayNotFound);
}

// Whether the reader waits on this side's clock, or for the server to read
// the picture at its time (a window copied by the server, whose first
// picture was all new).
TEST_F(XcbEngine, StopCaptureEndsAWaitingReader) {
  both_ways([&] {
    XTestWindow w("stop test", 0, 0, 32, 32);
    CaptureOptions o = window_options(w.id());
    o.fps = 1;
    auto cap = build(engine, o);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->get_next_frame());  // the first picture comes at once
    std::thread stopper([&] { cap->stop_capture(); });
    EXPECT_FALSE(cap->get_next_frame());  // the next would be 1 s later
    stopper.join();
  });
}

// A window drawn into all the time is read at the rate asked, not faster
// (the server holds each read until its picture is due), and each picture
// shows the drawing of its time.
TEST_F(XcbEngine, AWindowThatKeepsChangingIsReadAtTheRate) {
  XTestWindow w("rate test", 60, 500, 160, 90);
  w.fill(pattern);
  std::atomic<bool> done{false};
  // Drawings finished (the server has them) are counted: on a busy machine the
  // painter may be held, and a picture of a window not drawn since is rightly
  // a repeat.
  std::atomic<int> drawn{0};
  std::thread painter = repaint_until(w, done, [&drawn] {
    ++drawn;
    return std::chrono::milliseconds(3);
  });
  CaptureOptions o = window_options(w.id());  // 60 pictures a second
  auto cap = build(engine, o);
  ASSERT_TRUE(cap);
  auto last = cap->get_next_frame();
  ASSERT_TRUE(last && last->data);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kPictures = 30;
  int new_ones = 0;
  int drawn_between = 0;  // pictures taken after at least two drawings since the one before
  int before = drawn.load();
  for (int i = 0; i < kPictures; ++i) {
    auto f = cap->get_next_frame();
    ASSERT_TRUE(f && f->data);
    const int now = drawn.load();
    if (now - before >= 2) ++drawn_between;
    before = now;
    if (f->data->to_vector() != last->data->to_vector()) ++new_ones;
    last = f;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  painter.join();
  EXPECT_GE(seconds, 0.8 * kPictures / 60.0) << "pictures came faster than asked";
  EXPECT_GE(new_ones, drawn_between * 2 / 3)
      << "pictures did not follow the drawing (" << drawn_between << " of " << kPictures
      << " came after the window was drawn again)";
  EXPECT_GT(new_ones, 0) << "no picture followed the drawing";
}

// A window drawn unevenly at about the capture's rate (a clip on a busy
// machine) is also read between the schedule's reads, yet the pictures keep
// to the rate: a read between that found a drawing is not followed by a
// repeat of it at the schedule's read.
TEST_F(XcbEngine, AWindowDrawnUnevenlyIsHandedOutAtNoMoreThanTheRate) {
  XTestWindow w("uneven test", 260, 500, 160, 90);
  w.fill(pattern);
  std::atomic<bool> done{false};
  std::thread painter = repaint_until(w, done, [state = 12345u]() mutable {
    state = state * 1664525u + 1013904223u;
    return std::chrono::milliseconds(20 + (state >> 8) % 41);  // 20 to 60 ms apart
  });
  CaptureOptions o = window_options(w.id());
  o.fps = 30;
  auto cap = build(engine, o);
  ASSERT_TRUE(cap);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(cap->get_next_frame());  // the credit saved up while starting
  const auto start = std::chrono::steady_clock::now();
  constexpr int kPictures = 60;
  for (int i = 0; i < kPictures; ++i) ASSERT_TRUE(cap->get_next_frame());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  painter.join();
  // At most three pictures beyond the rate, and a little slack for reads
  // made up after a late one.
  EXPECT_GE(seconds, 0.8 * (kPictures - 3) / 30.0) << "pictures came faster than asked";
}

// A window drawn now and then (a score changing) costs the server one copy
// of the picture for each drawing: the reads that follow a drawing, between
// the schedule's reads or at them, look at what was drawn first and copy
// nothing when nothing was, even where a late report of the drawing already
// read lets them through. Counted at the server's door: every request the
// capture sends passes through a display of the test's own.
//
// What a busy machine changes: a drawing read late (past half its period)
// leaves no read between after it, and the schedule's next read is asked
// ahead while the window was changing, a copy more; and a still window is
// read whole once a second. So each drawing is counted apart: none costs
// more than those two copies, and a drawing read on time, with no re-read
// beside it, costs one. A read after a drawing that copied blindly would
// make every drawing cost two.
TEST_F(XcbEngine, AWindowDrawnNowAndThenIsCopiedOncePerDrawing) {
  zx::test::XRequestCount door;
  if (door.display().empty()) GTEST_SKIP() << "the X server has no local socket to pass requests on to";
  XTestWindow w("now and then test", 1740, 980, 160, 90);
  w.fill(pattern);
  const auto* shm = xcb_get_extension_data(w.conn(), &xcb_shm_id);
  ASSERT_TRUE(shm && shm->present);
  auto copies = [&] {
    constexpr int kCopyArea = 62, kGetImage = 73, kShmGetImage = 4;
    return door.count(kCopyArea) + door.count(kGetImage) + door.count(shm->major_opcode, kShmGetImage);
  };
  XcbCaptureEngine counted(door.display());
  CaptureOptions o = window_options(w.id());
  // Ten pictures a second: a read is late only after a stall of 50 ms.
  o.fps = 10;
  auto cap = build(counted, o);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->get_next_frame());
  const xcb_gcontext_t gc = xcb_generate_id(w.conn());
  xcb_create_gc(w.conn(), gc, w.id(), 0, nullptr);
  // The drawings are four pictures apart: each is alone, and the reads
  // between the schedule's are made after each (a picture is spare).
  constexpr int kDrawings = 12, kApart = 4;
  std::vector<long> cost;  // copies made while each drawing was on show
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t colour = 0x000a0b0cu;
  for (int d = 0; d < kDrawings; ++d) {
    const long before = copies();
    colour += 0x00102030u;
    xcb_change_gc(w.conn(), gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, 160, 90};
    xcb_poly_fill_rectangle(w.conn(), w.id(), gc, 1, &all);
    w.sync();
    std::optional<EngineFrame> last;
    for (int i = 0; i < kApart; ++i) {
      last = cap->get_next_frame();
      ASSERT_TRUE(last && last->data);
    }
    EXPECT_TRUE(shows(*last, [&](int, int) { return colour; }, false)) << "drawing " << d << " never showed";
    cost.push_back(copies() - before);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  xcb_free_gc(w.conn(), gc);
  long made = 0;
  std::string each;
  for (long c : cost) {
    made += c;
    each += " " + std::to_string(c);
  }
  // At most the drawing's copy and the read asked ahead after it, besides
  // the read of a still window once a second.
  EXPECT_LE(made, 2 * kDrawings + static_cast<long>(seconds) + 1) << made << " copies over " << seconds << " s:" << each;
  EXPECT_LE(*std::min_element(cost.begin(), cost.end()), 1) << "every drawing cost more than one copy:" << each;
}

// A window drawn once every period, as a clip at the capture's rate is, is
// read by the schedule's reads alone, each asked of the server ahead (one
// wait for the picture and its read), even where a still start saved up
// pictures for reads between: those would find no drawing left over, and
// each would cost a wake-up and keep the next read from being asked ahead.
// Counted at the server's door: the waits on the server's clock.
TEST_F(XcbEngine, AWindowDrawnEveryPeriodIsReadAheadWithoutReadsBetween) {
  zx::test::XRequestCount door;
  if (door.display().empty()) GTEST_SKIP() << "the X server has no local socket to pass requests on to";
  XTestWindow w("every period test", 460, 500, 160, 90);
  w.fill(pattern);
  const auto* sync = xcb_get_extension_data(w.conn(), &xcb_sync_id);
  if (!sync || !sync->present) GTEST_SKIP() << "the X server has no SYNC extension";
  XcbCaptureEngine counted(door.display());
  CaptureOptions o = window_options(w.id());
  // Ten pictures a second: a drawing half a period from the reads stays
  // between the same two reads even when a busy machine holds it 40 ms.
  o.fps = 10;
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  auto cap = build(counted, o);
  ASSERT_TRUE(cap);
  // Still at first: the reads that find nothing drawn save pictures up.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cap->get_next_frame());
  // From here on the window is drawn halfway between two reads, every
  // period (the picture just handed out was read when due).
  std::atomic<bool> done{false};
  std::thread painter([&w, &done, kPeriod, first = std::chrono::steady_clock::now() + kPeriod / 2] {
    const xcb_gcontext_t gc = xcb_generate_id(w.conn());
    xcb_create_gc(w.conn(), gc, w.id(), 0, nullptr);
    auto next = first;
    for (std::uint32_t colour = 1; !done; ++colour) {
      std::this_thread::sleep_until(next);
      next += kPeriod;
      xcb_change_gc(w.conn(), gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t all{0, 0, 160, 90};
      xcb_poly_fill_rectangle(w.conn(), w.id(), gc, 1, &all);
      w.sync();
    }
    xcb_free_gc(w.conn(), gc);
    w.sync();
  });
  constexpr int kSettle = 15, kPictures = 30;
  for (int i = 0; i < kSettle; ++i) ASSERT_TRUE(cap->get_next_frame());
  const long awaits_before = door.count(sync->major_opcode, XCB_SYNC_AWAIT);
  for (int i = 0; i < kPictures; ++i) ASSERT_TRUE(cap->get_next_frame());
  const long awaits = door.count(sync->major_opcode, XCB_SYNC_AWAIT) - awaits_before;
  done = true;
  painter.join();
  // Every one of them once the drawings keep their place; a drawing held
  // past a read on a busy machine leaves a period without one, and the
  // reads between come back for a while after it.
  EXPECT_GE(awaits, kPictures / 2) << awaits << " of " << kPictures << " pictures were asked ahead";
}

// An unchanging window is not read again: its last picture comes back (the
// same pixels, which the encoders and the preview then skip cheaply); a
// drawing into it, or into a window inside it as a toolkit makes, shows in
// one of the next pictures, well before the once-a-second re-read.
TEST_F(XcbEngine, AnUnchangedWindowIsNotReadAgainButADrawingShowsAtOnce) {
  struct Case {
    const char* name;
    bool into_child;
  };
  for (const Case& c : {Case{"the window itself", false}, Case{"a window inside it", true}}) {
    SCOPED_TRACE(c.name);
    // Far from the other tests' windows: on a shared X server their drawing
    // and stacking really damage a window they overlap.
    XTestWindow w("damage test", 1700, 900, 128, 64);
    w.fill([](int, int) { return 0x00102030u; });
    xcb_window_t child = 0;
    if (c.into_child) {
      child = xcb_generate_id(w.conn());
      const std::uint32_t back = 0x00102030u;
      xcb_create_window(w.conn(), XCB_COPY_FROM_PARENT, child, w.id(), 0, 0, 128, 64, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &back);
      xcb_map_window(w.conn(), child);
      w.sync();
    }
    auto cap = build(engine, window_options(w.id()));
    ASSERT_TRUE(cap);
    auto first = cap->get_next_frame();
    ASSERT_TRUE(first && first->data);
    // The damage of mapping the windows may reach the capture after its
    // first picture (on a busy machine it does): the window is unchanged
    // from the first picture that comes back without a read.
    for (int i = 0; i < 30; ++i) {
      auto next = cap->get_next_frame();
      ASSERT_TRUE(next && next->data);
      if (next->data == first->data) break;
      first = next;
    }
    for (int i = 0; i < 5; ++i) {
      auto again = cap->get_next_frame();
      ASSERT_TRUE(again && again->data);
      EXPECT_EQ(again->data, first->data) << "picture " << i << " was read again";
    }

    // One changed pixel, drawn the way a toolkit paints.
    const xcb_drawable_t target = c.into_child ? child : w.id();
    const xcb_gcontext_t gc = xcb_generate_id(w.conn());
    const std::uint32_t fg = 0x00ff0000u;
    xcb_create_gc(w.conn(), gc, target, XCB_GC_FOREGROUND, &fg);
    const xcb_point_t pt{77, 33};
    xcb_poly_point(w.conn(), XCB_COORD_MODE_ORIGIN, target, gc, 1, &pt);
    xcb_free_gc(w.conn(), gc);
    w.sync();
    bool seen = false;
    for (int i = 0; i < 10 && !seen; ++i) {  // 10 pictures at 60 fps: well under the re-read
      auto f = cap->get_next_frame();
      ASSERT_TRUE(f && f->data);
      const std::uint8_t* p = f->data->data() + (33u * f->width + 77u) * 4;
      seen = p[2] == 0xff && p[1] == 0 && p[0] == 0;
    }
    EXPECT_TRUE(seen) << "the drawn pixel never showed";
    if (child) xcb_destroy_window(w.conn(), child);
  }
}

// A small drawing into a big window shows in the next pictures with every
// other pixel as in the picture before, and the picture handed out before
// keeps its pixels (holders may still read it).
TEST_F(XcbEngine, ASmallDrawingIsPatchedIntoTheLastPicture) {
  struct Case {
    const char* name;
    std::optional<CaptureArea> crop;
    std::vector<xcb_rectangle_t> drawn;  // in the window
    bool alpha_ignored = false;  // the alpha byte left as read: colours alone are checked
  };
  const Case cases[] = {
      {"whole window", std::nullopt, {{300, 200, 40, 20}}},
      {"cropped", CaptureArea{100, 60, 640, 360}, {{300, 200, 40, 20}}},
      {"drawing across the crop's edge", CaptureArea{100, 60, 640, 360}, {{720, 400, 60, 40}}},
      {"alpha ignored", std::nullopt, {{300, 200, 40, 20}}, true},
      {"alpha ignored, cropped", CaptureArea{100, 60, 640, 360}, {{720, 400, 60, 40}}, true},
      // The rows drawn into are read in runs: drawings sharing rows,
      // overlapping, touching, far apart, at the first and last rows.
      {"side by side on the same rows", std::nullopt, {{10, 300, 30, 20}, {1200, 300, 50, 20}}},
      {"rows overlapping", std::nullopt, {{100, 100, 40, 30}, {600, 120, 40, 30}, {900, 90, 10, 15}}},
      {"rows touching", std::nullopt, {{100, 100, 40, 30}, {500, 130, 40, 10}}},
      {"rows apart", CaptureArea{100, 60, 640, 360}, {{150, 70, 20, 10}, {300, 300, 30, 20}}},
      {"first and last rows", std::nullopt, {{0, 0, 1280, 2}, {640, 718, 20, 2}}},
  };
  both_ways([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      XTestWindow w("patch test", 20, 20, 1280, 720);
      w.fill(pattern);
      CaptureOptions o = window_options(w.id(), c.crop);
      o.alpha_ignored = c.alpha_ignored;
      auto cap = build(engine, o);
      ASSERT_TRUE(cap);
      auto before = cap->get_next_frame();
      ASSERT_TRUE(before && before->data);
      EXPECT_TRUE(before->straight_alpha);
      const int ox = c.crop ? static_cast<int>(c.crop->x) : 0, oy = c.crop ? static_cast<int>(c.crop->y) : 0;
      ASSERT_EQ(mismatch(*before, ox, oy, c.alpha_ignored ? -1 : 255), "");
      const std::vector<std::uint8_t> before_copy = before->data->to_vector();

      const xcb_gcontext_t gc = w.pen(0x00ff0000u);
      xcb_poly_fill_rectangle(w.conn(), w.id(), gc, static_cast<std::uint32_t>(c.drawn.size()), c.drawn.data());
      w.sync();

      auto inside = [&](int x, int y) {
        const int wx = x + ox, wy = y + oy;
        return std::any_of(c.drawn.begin(), c.drawn.end(), [&](const xcb_rectangle_t& d) {
          return wx >= d.x && wx < d.x + d.width && wy >= d.y && wy < d.y + d.height;
        });
      };
      // The first picture that is not the one before, or (when the damage
      // of one drawing reaches the capture in two reads) one soon after,
      // shows the drawing with every other pixel as before.
      auto wrong = [&](const EngineFrame& f) -> std::string {
        for (std::uint32_t y = 0; y < f.height; ++y) {
          for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * f.width + x) * 4;
            const std::uint8_t* p = f.data->data() + at;
            const bool ok = inside(static_cast<int>(x), static_cast<int>(y))
                                ? p[0] == 0 && p[1] == 0 && p[2] == 0xff && (c.alpha_ignored || p[3] == 0xff)
                                : std::memcmp(p, before_copy.data() + at, 4) == 0;
            if (!ok) return "pixel " + std::to_string(x) + "," + std::to_string(y);
          }
        }
        return "";
      };
      bool changed = false;
      std::string bad = "the drawing never showed";
      for (int i = 0; i < 10 && !bad.empty(); ++i) {  // at 60 fps, well before the once-a-second re-read
        auto f = cap->get_next_frame();
        ASSERT_TRUE(f && f->data);
        if (f->data == before->data && !changed) continue;
        changed = true;
        bad = wrong(*f);
      }
      EXPECT_EQ(bad, "");
      EXPECT_EQ(*before->data, before_copy) << "the picture handed out before changed";
    }
  });
}

// Pictures are lent out of the engine's shared memory and the memory is
// written again once let go. A moving box drawn over many pictures: every
// picture shows the window as it was (the box where it was drawn, the
// pattern everywhere else), whether its memory last held the picture before
// or an older one; a picture still held keeps its pixels to the end.
TEST_F(XcbEngine, ReusedPicturesShowTheWindowAndHeldOnesNeverChange) {
  both_ways([&] { reused_pictures_show_the_window(); });
}

void XcbEngine::reused_pictures_show_the_window() {
  XTestWindow w("reuse test", 40, 40, 640, 360);
  w.fill(pattern);
  auto cap = build(engine, window_options(w.id()));
  ASSERT_TRUE(cap);
  auto first = cap->get_next_frame();
  ASSERT_TRUE(first && first->data);
  ASSERT_EQ(mismatch(*first, 0, 0), "");
  const std::vector<std::uint8_t> first_copy = first->data->to_vector();

  const xcb_gcontext_t gc = w.pen(0x00ff0000u);
  std::optional<xcb_rectangle_t> box;
  std::optional<EngineFrame> kept;  // one picture held through the run
  int checked = 0;
  for (int i = 0; i < 24; ++i) {
    if (box) w.fill(pattern, *box);  // the pattern back under the last box
    box = xcb_rectangle_t{static_cast<std::int16_t>(20 + i * 23), static_cast<std::int16_t>(10 + i * 13), 40, 30};
    xcb_poly_fill_rectangle(w.conn(), w.id(), gc, 1, &*box);
    w.sync();
    // The next picture that is not the last one again shows this state.
    const std::optional<EngineFrame> f = next_showing(
        *cap,
        [&](int x, int y) {
          const bool in = x >= box->x && x < box->x + box->width && y >= box->y && y < box->y + box->height;
          return in ? 0x00ff0000u : pattern(x, y);
        },
        true);
    ASSERT_TRUE(f) << "picture " << i << " never showed the box where it was drawn";
    ++checked;
    if (i == 5) kept = f;
  }
  EXPECT_EQ(checked, 24);
  EXPECT_EQ(*first->data, first_copy) << "the first picture, still held, changed";
  ASSERT_TRUE(kept);
  const std::uint8_t* p = kept->data->data() + ((10u + 5u * 13u) * kept->width + 20u + 5u * 23u) * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 255, 255}))
      << "a held picture was written again";
}

// Pictures let go out of order: a picture's memory that stayed free while
// others were read, and is then read into again, shows the window as it is
// (everything drawn while it was free included).
TEST_F(XcbEngine, MemoryLetGoOutOfOrderIsBroughtUpToDate) {
  both_ways([&] {
    PatternedWindow pw(engine, "order test", 60, 300);
    ASSERT_TRUE(pw.cap);
    XTestWindow& w = pw.w;
    // Step i draws box i (and keeps the ones before); the picture of step i
    // shows boxes 0..i over the pattern.
    auto box = [](int i) {
      return xcb_rectangle_t{static_cast<std::int16_t>(10 + i * 45), static_cast<std::int16_t>(20 + i * 20), 30, 20};
    };
    std::vector<std::optional<EngineFrame>> held;
    for (int step = 0; step < 6; ++step) {
      const xcb_rectangle_t b = box(step);
      xcb_poly_fill_rectangle(w.conn(), w.id(), pw.red, 1, &b);
      w.sync();
      const std::optional<EngineFrame> shown = next_showing(
          *pw.cap,
          [&](int x, int y) {
            for (int i = 0; i <= step; ++i) {
              const xcb_rectangle_t r = box(i);
              if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return 0x00ff0000u;
            }
            return pattern(x, y);
          },
          false);
      ASSERT_TRUE(shown) << "step " << step << " never showed as drawn";
      held.push_back(shown);
      // The first two pictures are let go together after the third; the
      // ones after are kept, so the older of those two stays free until
      // it is the only memory left.
      if (step == 2) {
        held[0].reset();
        held[1].reset();
      }
    }
  });
}

// The shared-memory segments of this process (each picture lent out of the
// engine is one while held).
int shared_memory_mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") != std::string::npos) ++n;
  }
  return n;
}

// Holders that keep many pictures at once (encoders catching up): every
// held picture keeps its pixels, each new one is written by the X server
// into memory of its own (no picture is read twice and copied), and once
// they are let go the memory kept spare comes back down to a few pictures
// while the pictures go on showing the window.
TEST_F(XcbEngine, ManyHeldPicturesKeepTheirPixelsAndTheirMemoryIsLetGoAfter) {
  both_ways([&] {
    const int before = shared_memory_mappings();
    PatternedWindow pw(engine, "hold test", 80, 420);
    ASSERT_TRUE(pw.cap);
    XTestWindow& w = pw.w;
    Capturer& cap = *pw.cap;
    // Step i shows one box at place i over the pattern (the last box is
    // painted over with the pattern first).
    auto box = [](int i) {
      return xcb_rectangle_t{static_cast<std::int16_t>(5 + (i * 13) % 280), static_cast<std::int16_t>(5 + (i * 7) % 150),
                             30, 20};
    };
    auto showing = [&](int i) {
      return [&, b = box(i)](int x, int y) {
        return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height ? 0x00ff0000u : pattern(x, y);
      };
    };
    auto step = [&](int i) {
      if (i > 0) w.fill(pattern, box(i - 1));
      const xcb_rectangle_t b = box(i);
      xcb_poly_fill_rectangle(w.conn(), w.id(), pw.red, 1, &b);
      w.sync();
    };
    constexpr int kHeld = 20;
    std::vector<EngineFrame> held;
    for (int i = 0; i < kHeld; ++i) {
      step(i);
      auto f = next_showing(cap, showing(i), true);
      ASSERT_TRUE(f) << "step " << i << " never showed as drawn";
      held.push_back(std::move(*f));
    }
    for (int i = 0; i < kHeld; ++i) {
      EXPECT_TRUE(shows(held[i], showing(i), true)) << "held picture " << i << " changed";
    }
    EXPECT_GE(shared_memory_mappings() - before, kHeld) << "held pictures were copied out of the server's memory";

    held.clear();
    // Well past the time a free picture's memory is kept unused.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int i = kHeld; std::chrono::steady_clock::now() < until || i < kHeld + 10; ++i) {
      step(i);
      ASSERT_TRUE(next_showing(cap, showing(i), true)) << "step " << i << " never showed as drawn";
    }
    EXPECT_LE(shared_memory_mappings() - before, 6) << "the memory of the held pictures was kept";
  });
}

// A transparent window (depth 32, as the receiver) painted whole in one
// picture and by a small box in the next, in every order: each picture
// shows the window exactly as it was drawn, its alpha as asked (kept
// premultiplied, made opaque, made straight, or left as read), whether
// its memory was brought up to date by copying what was drawn or by
// reading it whole; a picture asked with nothing drawn is the last one
// again. A holder keeps the last few pictures, so that memory comes back
// to be written after several steps, and none of them changes meanwhile.
TEST_F(XcbEngine, WholeRepaintsAndSmallDrawingsAlternatingAreCapturedExactly) {
  struct Case {
    const char* name;
    bool transparent;
    bool straight_alpha;
    bool alpha_ignored;
  };
  const Case cases[] = {
      {"premultiplied alpha kept", true, false, false},
      {"straight alpha", true, true, false},
      {"made opaque", false, false, false},
      {"alpha ignored", false, false, true},
  };
  constexpr int kW = 320, kH = 180;
  // A whole repaint `k`: every pixel half-transparent or so, premultiplied
  // (no colour above its alpha), all of them changed from repaint to repaint.
  auto repaint = [](int k) {
    return [k](int x, int y) {
      const std::uint32_t a = 64 + static_cast<std::uint32_t>((x * 3 + y + k * 29) & 127);
      const std::uint32_t r = static_cast<std::uint32_t>(x + k * 7) % (a + 1);
      const std::uint32_t g = static_cast<std::uint32_t>(y + k) % (a + 1);
      const std::uint32_t b = static_cast<std::uint32_t>(x ^ y ^ k) % (a + 1);
      return (a << 24) | (r << 16) | (g << 8) | b;
    };
  };
  constexpr std::uint32_t kBox = 0x80602040u;  // half-transparent, premultiplied
  auto box = [](int i) {
    return xcb_rectangle_t{static_cast<std::int16_t>((i * 37) % (kW - 40)), static_cast<std::int16_t>((i * 23) % (kH - 30)),
                           40, 30};
  };
  // Steps as whole repaints (W) and boxes (B): W after W, B after W, W
  // after B and B after B, over and over.
  auto whole_step = [](int i) { return i % 6 == 0 || i % 6 == 1 || i % 6 == 3; };
  constexpr int kSteps = 36;
  constexpr std::size_t kHold = 4;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    both_ways([&] {
      XTestWindow w("alternating test", 1500, 300, kW, kH, 32);
      std::vector<std::uint32_t> window(static_cast<std::size_t>(kW) * kH);  // as the server stores it
      auto paint_model = [&](const XTestWindow::Pattern& p, const xcb_rectangle_t& r) {
        for (int y = r.y; y < r.y + r.height; ++y)
          for (int x = r.x; x < r.x + r.width; ++x) window[static_cast<std::size_t>(y) * kW + x] = p(x, y);
      };
      // The picture the capture is to hand out of the window as it is.
      auto expected = [&] {
        std::vector<std::uint8_t> want(window.size() * 4);
        std::memcpy(want.data(), window.data(), want.size());
        if (c.straight_alpha) {
          zx::alpha_capture::unpremultiply(want.data(), want.data(), window.size());
        } else if (!c.transparent && !c.alpha_ignored) {
          for (std::size_t i = 0; i < window.size(); ++i) want[i * 4 + 3] = 255;
        }
        return want;
      };
      auto differs = [&](const EngineFrame& f, const std::vector<std::uint8_t>& want) -> std::string {
        if (!f.data || f.width != static_cast<std::uint32_t>(kW) || f.height != static_cast<std::uint32_t>(kH) ||
            f.data->size() != want.size()) {
          return "not a whole picture";
        }
        const std::uint8_t* p = f.data->data();
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (c.alpha_ignored && i % 4 == 3) continue;
          if (p[i] != want[i]) {
            const std::size_t px = i / 4;
            return "pixel " + std::to_string(px % kW) + "," + std::to_string(px / kW) + " byte " + std::to_string(i % 4) +
                   " = " + std::to_string(p[i]) + ", drawn " + std::to_string(want[i]);
          }
        }
        return "";
      };

      w.fill(repaint(0));
      paint_model(repaint(0), xcb_rectangle_t{0, 0, kW, kH});
      CaptureOptions o = window_options(w.id());
      o.transparent = c.transparent;
      o.straight_alpha = c.straight_alpha;
      o.alpha_ignored = c.alpha_ignored;
      auto cap = build(engine, o);
      ASSERT_TRUE(cap);
      std::vector<std::uint8_t> want = expected();
      auto first = cap->get_next_frame();
      ASSERT_TRUE(first);
      ASSERT_EQ(differs(*first, want), "");

      struct Held {
        EngineFrame picture;
        std::vector<std::uint8_t> want;
        int step;
      };
      std::deque<Held> held;
      held.push_back({*first, want, -1});
      const xcb_gcontext_t pen = w.pen(kBox);
      int asked_again[2] = {0, 0}, same_again[2] = {0, 0};  // after a box, after a whole repaint
      for (int i = 0; i < kSteps; ++i) {
        const std::vector<std::uint8_t> before = std::move(want);
        if (whole_step(i)) {
          w.fill(repaint(i + 1));
          paint_model(repaint(i + 1), xcb_rectangle_t{0, 0, kW, kH});
        } else {
          const xcb_rectangle_t b = box(i);
          xcb_poly_fill_rectangle(w.conn(), w.id(), pen, 1, &b);
          w.sync();
          paint_model([&](int, int) { return kBox; }, b);
        }
        want = expected();
        // Each drawing is one request, carried out before the next picture
        // is asked: a picture shows the window before it or after it,
        // never a mix, and soon after it.
        std::optional<EngineFrame> shown;
        for (int k = 0; k < 30 && !shown; ++k) {
          auto f = cap->get_next_frame();
          ASSERT_TRUE(f) << "step " << i;
          if (differs(*f, want).empty()) {
            shown = std::move(f);
          } else {
            ASSERT_EQ(differs(*f, before), "") << "step " << i << ": neither the window before nor after; after: "
                                               << differs(*f, want);
          }
        }
        ASSERT_TRUE(shown) << "step " << i << " never showed as drawn";
        if (i % 3 == 1) {
          // Nothing drawn: the same picture again (unless the window is
          // due its once-a-second read, which shows it unchanged too),
          // after a whole repaint as after a box.
          auto again = cap->get_next_frame();
          ASSERT_TRUE(again);
          ASSERT_EQ(differs(*again, want), "") << "step " << i << ", asked again";
          ++asked_again[whole_step(i)];
          if (again->data == shown->data) ++same_again[whole_step(i)];
        }
        held.push_back({*shown, want, i});
        if (held.size() > kHold) {
          EXPECT_EQ(differs(held.front().picture, held.front().want), "")
              << "the held picture of step " << held.front().step << " changed";
          held.pop_front();
        }
      }
      for (const Held& h : held) {
        EXPECT_EQ(differs(h.picture, h.want), "") << "the held picture of step " << h.step << " changed";
      }
      for (const bool after_whole : {false, true}) {
        EXPECT_GE(same_again[after_whole], 1)
            << "of " << asked_again[after_whole] << " pictures asked with nothing drawn after "
            << (after_whole ? "a whole repaint" : "a box") << ", none was the last one";
      }
    });
  }
}

// Without repeats wanted, a still window is not read and nothing is handed
// out until it is drawn into: then the drawing comes at once. Repeats wanted
// again, a reader waiting for a change gets pictures every period again.
TEST_F(XcbEngine, WithoutRepeatsAStillWindowHandsOutNothingUntilDrawnInto) {
  both_ways([&] {
    XTestWindow w("still window", 1500, 800, 128, 64);
    w.fill([](int, int) { return 0x00203040u; });
    auto cap = build(engine, window_options(w.id()));
    ASSERT_TRUE(cap);
    cap->set_repeats(false);
    std::mutex mu;
    std::condition_variable cv;
    long count = 0;
    zx::Pixels newest;
    std::uint32_t width = 0;
    auto last_at = std::chrono::steady_clock::now();
    std::thread reader([&] {
      while (auto f = cap->get_next_frame()) {
        std::lock_guard<std::mutex> lock(mu);
        ++count;
        newest = f->data;
        width = f->width;
        last_at = std::chrono::steady_clock::now();
        cv.notify_all();
      }
    });
    auto wait = [&](auto done, std::chrono::seconds deadline) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, deadline, [&] { return done(); });
    };
    // The first picture, and whatever the window's mapping drew after it;
    // then a stretch longer than the once-a-second re-read with nothing.
    ASSERT_TRUE(wait([&] { return count > 0; }, std::chrono::seconds(20)));
    bool idle = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!idle && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(mu);
      idle = std::chrono::steady_clock::now() - last_at > std::chrono::milliseconds(2500);
    }
    EXPECT_TRUE(idle) << "pictures kept coming from a still window: " << count;

    const long before = count;
    const xcb_gcontext_t red = w.pen(0x00ff0000u);
    const xcb_point_t pt{50, 20};
    xcb_poly_point(w.conn(), XCB_COORD_MODE_ORIGIN, w.id(), red, 1, &pt);
    xcb_free_gc(w.conn(), red);
    w.sync();
    EXPECT_TRUE(wait(
        [&] {
          if (count == before || !newest) return false;
          const std::uint8_t* p = newest->data() + (20u * width + 50u) * 4;
          return p[2] == 0xff && p[1] == 0 && p[0] == 0;
        },
        std::chrono::seconds(20)))
        << "the drawing never came";

    const long idle_count = count;
    cap->set_repeats(true);
    EXPECT_TRUE(wait([&] { return count >= idle_count + 5; }, std::chrono::seconds(20)))
        << "no pictures after repeats were wanted again";
    cap->stop_capture();
    reader.join();
  });
}

// The transparent receiver capture over a stand-in engine: pixels
// un-premultiplied, subscribers sharing one thread, the stop of a blocked
// capture, the receiver background across fast restarts, and which windows
// it may film.
#include "media/alpha_capture.hpp"
#include "media/fakes.hpp"
#include "media/overlay_recorder.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;
using zx::test::eventually;
using zx::test::FakeEngine;

namespace {

struct RecordingBackdrop : ReceiverBackdrop {
  std::mutex mu;
  std::vector<bool> calls;  // true: transparent, false: dark
  double inset = 0, width = 0, height = 0;
  // When set, the receiver is drawn transparent only once it is raised (a
  // window layer still changing how it draws the receiver).
  std::shared_ptr<StopSignal> drawn_transparent;
  void set_transparent(bool on) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(on);
    }
    if (on && drawn_transparent) drawn_transparent->wait();
  }
  double top_inset(double* w, double* h) override {
    *w = width;
    *h = height;
    return inset;
  }
  std::vector<bool> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

CaptureSource own_window(std::uint32_t id, const std::string& title) {
  CaptureSource s{CaptureSource::Kind::Window, id, title, id};
  s.pid = ::getpid();
  return s;
}

struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RecordingBackdrop> backdrop = std::make_shared<RecordingBackdrop>();
  std::unique_ptr<AlphaCaptureInstance> inst;

  explicit Fixture(int output = 1) {
    engine->targets = {own_window(7, output == 2 ? "Zemlox-QTV Output 2" : "Zemlox-QTV Receiver")};
    inst = std::make_unique<AlphaCaptureInstance>(output);
    inst->set_engine(engine);
    inst->set_backdrop(backdrop);
    inst->set_window_search(3, std::chrono::milliseconds(10));
  }
};

}  // namespace

TEST(Unpremultiply, Table) {
  struct Case {
    std::array<std::uint8_t, 4> in, want;
  };
  const Case cases[] = {
      {{100, 50, 0, 128}, {199, 100, 0, 128}},
      {{10, 20, 30, 0}, {0, 0, 0, 0}},            // alpha 0: colour 0
      {{1, 2, 250, 255}, {1, 2, 250, 255}},       // opaque: unchanged
      {{200, 100, 50, 100}, {255, 255, 128, 100}},  // colour above alpha: clamped
      {{0, 0, 128, 128}, {0, 0, 255, 128}},       // half-transparent red as the X server holds it
      {{1, 0, 0, 1}, {255, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out{};
    alpha_capture::unpremultiply(c.in.data(), out.data(), 1);
    EXPECT_EQ(out, c.want) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << "," << int(c.in[3]);
  }
}

TEST(Unpremultiply, LongRowsFollowThePixelRuleWhateverTheirBlocks) {
  // Runs of opaque, fully transparent and partly transparent pixels at every
  // offset and length: each pixel comes out as it does alone.
  const std::array<std::uint8_t, 4> kinds[] = {
      {9, 8, 7, 255}, {10, 20, 30, 0}, {100, 50, 0, 128}, {200, 100, 50, 100}, {0, 0, 0, 255}, {1, 0, 0, 1},
  };
  const int patterns[][12] = {
      {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},  // whole blocks of one kind
      {0, 0, 0, 2, 1, 1, 1, 1, 3, 0, 0, 0},  // one odd pixel in a block
      {1, 1, 0, 0, 1, 1, 0, 0, 4, 4, 4, 4},  // opaque and transparent in one block
      {5, 2, 3, 1, 0, 4, 5, 2, 3, 1, 0, 4},
  };
  for (const auto& pattern : patterns) {
    for (std::size_t start = 0; start < 4; ++start) {
      for (std::size_t n = 0; n + start <= 12; ++n) {
        std::vector<std::uint8_t> in, want(n * 4), out(n * 4, 0xAB);
        for (std::size_t i = start; i < start + n; ++i) in.insert(in.end(), kinds[pattern[i]].begin(), kinds[pattern[i]].end());
        for (std::size_t i = 0; i < n; ++i) alpha_capture::unpremultiply(in.data() + i * 4, want.data() + i * 4, 1);
        alpha_capture::unpremultiply(in.data(), out.data(), n);
        EXPECT_EQ(out, want) << "start " << start << " length " << n;
        std::vector<std::uint8_t> in_place = in;  // the same buffer as source and destination
        alpha_capture::unpremultiply(in_place.data(), in_place.data(), n);
        EXPECT_EQ(in_place, want) << "in place, start " << start << " length " << n;
      }
    }
  }
}

TEST(AlphaCapture, PicturesLetGoOfAreReusedAndAHeldOneIsNeverOverwritten) {
  Fixture f;
  auto a = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(eventually([&] { return f.engine->capturers() == 1; }));
  f.engine->grant(1);
  auto held = a->frames->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(held && *held && (*held)->pixels);
  const std::vector<std::uint8_t> first = (*held)->pixels->to_vector();

  std::set<const void*> buffers;
  for (int i = 1; i <= 20; ++i) {
    f.engine->grant(1);
    auto p = a->frames->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(p && *p && (*p)->pixels);
    EXPECT_EQ((*p)->pixels->data()[0], static_cast<std::uint8_t>(i));
    EXPECT_NE((*p)->pixels->data(), (*held)->pixels->data());
    buffers.insert((*p)->pixels->data());
  }
  EXPECT_EQ(*(*held)->pixels, first);
  EXPECT_EQ(buffers.size(), 1u);  // each picture let go of before the next came back
  alpha_capture::unsubscribe(*f.inst, a->id);
}

TEST(AlphaCapture, OnlyThisProcesssOwnReceiverWindows) {
  const std::int64_t me = ::getpid();
  CaptureSource foreign{CaptureSource::Kind::Window, 1, "Zemlox-QTV Receiver", 1};
  foreign.pid = me + 1;
  CaptureSource unknown{CaptureSource::Kind::Window, 2, "Receiver of a chat", 2};  // no pid
  CaptureSource display{CaptureSource::Kind::Display, 3, "Receiver", 3};
  display.pid = me;
  const CaptureSource mine = own_window(4, "Zemlox-QTV Receiver");
  const CaptureSource mine2 = own_window(5, "Zemlox-QTV Output 2");
  const std::vector<CaptureSource> all{foreign, unknown, display, mine2, mine};
  auto w = alpha_capture::find_receiver_window(all, 1, me);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 4u);
  w = alpha_capture::find_receiver_window(all, 2, me);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 5u);
  EXPECT_FALSE(alpha_capture::find_receiver_window({foreign, unknown, display}, 1, me));
  // Output 2 wants the exact title.
  EXPECT_FALSE(alpha_capture::find_receiver_window({own_window(6, "Zemlox-QTV Output 2 (old)")}, 2, me));
}

TEST(AlphaCapture, TwoSubscribersShareOneThreadAndTheSamePictures) {
  Fixture f;
  auto a = alpha_capture::subscribe(*f.inst);
  auto b = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  ASSERT_TRUE(eventually([&] { return f.engine->capturers() == 1; }));
  f.engine->grant(1);
  auto fa = a->frames->recv_for(std::chrono::seconds(5));
  auto fb = b->frames->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->get(), fb->get());  // one buffer shared by reference
  EXPECT_EQ(f.engine->build_count(), 1);
  ASSERT_TRUE(f.engine->last_options);
  EXPECT_TRUE(f.engine->last_options->transparent);
  EXPECT_EQ(f.engine->last_options->fps, 30u);

  // A subscriber that stops reading misses pictures; the other is not slowed.
  int got = 0;
  for (int i = 0; i < 6; ++i) {
    f.engine->grant(1);
    if (b->frames->recv_for(std::chrono::seconds(5))) ++got;
  }
  EXPECT_EQ(got, 6);
  EXPECT_EQ(a->frames->size(), AlphaCaptureInstance::kChannelCapacity);

  // An unknown id changes nothing; the last one stops the capture.
  alpha_capture::unsubscribe(*f.inst, 99);
  alpha_capture::unsubscribe(*f.inst, a->id);
  EXPECT_TRUE(f.inst->running());
  alpha_capture::unsubscribe(*f.inst, b->id);
  EXPECT_FALSE(f.inst->running());
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));

  // Ids keep counting across restarts.
  auto c = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->id, 3u);
  alpha_capture::unsubscribe(*f.inst, c->id);
}

TEST(AlphaCapture, TheLastUnsubscribeStopsABlockedCaptureAndDarkensTheReceiver) {
  Fixture f;
  f.backdrop->inset = 28;
  f.backdrop->width = 1280;
  f.backdrop->height = 720;
  auto a = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  // The thread waits in the engine for a picture that never comes.
  ASSERT_TRUE(eventually([&] { return f.backdrop->seen() == std::vector<bool>{true}; }));
  ASSERT_TRUE(f.engine->last_options && f.engine->last_options->crop);
  EXPECT_EQ(f.engine->last_options->crop->y, 28);
  EXPECT_EQ(f.engine->last_options->crop->height, 720);  // the full height, as the window reports it

  const auto t0 = std::chrono::steady_clock::now();
  alpha_capture::unsubscribe(*f.inst, a->id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));  // never waits for the thread
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
  EXPECT_EQ(f.backdrop->seen(), (std::vector<bool>{true, false}));
  EXPECT_EQ(f.engine->capturers(), 0);
  EXPECT_FALSE(a->frames->recv_for(std::chrono::milliseconds(100)));
  EXPECT_TRUE(a->frames->closed());
}

TEST(AlphaCapture, ASnapshotsWaitCountsFromItsRequestTheReceiversPreparationIncluded) {
  // The receiver turns transparent within the wait: the snapshot is written.
  {
    Fixture f;
    f.backdrop->drawn_transparent = std::make_shared<StopSignal>();
    test::TempDir dir;
    const auto path = (dir.path() / "quick.png").string();
    std::optional<Expected<void>> result;
    std::thread snap([&] { result = overlay_recorder::capture_png_snapshot(*f.inst, path, 5s); });
    ASSERT_TRUE(eventually([&] { return f.backdrop->seen() == std::vector<bool>{true}; }));
    std::this_thread::sleep_for(300ms);
    f.backdrop->drawn_transparent->stop();
    f.engine->grant(1);
    snap.join();
    ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "no result");
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
    EXPECT_EQ(f.backdrop->seen(), (std::vector<bool>{true, false}));
  }
  // The receiver takes longer than the whole wait: the answer comes at its
  // end, says so, writes nothing and gives the receiver back its backdrop.
  {
    Fixture f;
    f.backdrop->drawn_transparent = std::make_shared<StopSignal>();
    test::TempDir dir;
    const auto path = (dir.path() / "slow.png").string();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = overlay_recorder::capture_png_snapshot(*f.inst, path, 400ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No frame arrived from the alpha capture within 5 seconds");
    EXPECT_GE(took, 400ms);
    EXPECT_FALSE(std::filesystem::exists(path));
    f.backdrop->drawn_transparent->stop();
    ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
    EXPECT_EQ(f.backdrop->seen(), (std::vector<bool>{true, false}));
    EXPECT_EQ(f.engine->capturers(), 0);
  }
}

TEST(AlphaCapture, FastRestartsNeverLeaveTheReceiverDarkUnderARunningCapture) {
  Fixture f;
  f.engine->unlimited = true;
  auto sub = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 30; ++i) {
    alpha_capture::unsubscribe(*f.inst, sub->id);
    sub = alpha_capture::subscribe(*f.inst);
    ASSERT_TRUE(sub.ok());
  }
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0 && f.inst->backdrop_users().users() == 1; }));
  ASSERT_TRUE(eventually([&] { return !f.backdrop->seen().empty(); }));
  EXPECT_TRUE(f.backdrop->seen().back()) << "the newest capture runs with a dark receiver";
  alpha_capture::unsubscribe(*f.inst, sub->id);
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
  EXPECT_FALSE(f.backdrop->seen().back());
  EXPECT_EQ(f.inst->backdrop_users().users(), 0);
}

TEST(AlphaCapture, AWindowThatNeverAppearsEndsTheCaptureAndTheNextSubscribeSearchesAgain) {
  Fixture f;
  f.engine->targets = {CaptureSource{CaptureSource::Kind::Window, 9, "Zemlox-QTV Receiver", 9}};  // not ours
  auto a = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->frames->recv_for(std::chrono::seconds(5)));
  EXPECT_TRUE(a->frames->closed());
  EXPECT_EQ(f.engine->build_count(), 0);
  EXPECT_TRUE(f.backdrop->seen().empty());

  f.engine->targets = {own_window(7, "Zemlox-QTV Receiver")};
  auto b = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(b.ok());
  f.engine->grant(1);
  EXPECT_TRUE(b->frames->recv_for(std::chrono::seconds(5)));
  alpha_capture::unsubscribe(*f.inst, a->id);  // the late unsubscribe of the ended one changes nothing
  EXPECT_TRUE(f.inst->running());
  alpha_capture::unsubscribe(*f.inst, b->id);
}

TEST(AlphaCapture, ASubscribeRacingTheEndOfACaptureIsNeverLeftOpen) {
  Fixture f;
  f.engine->targets = {};  // no window: every capture ends at its first look
  f.inst->set_window_search(1, std::chrono::milliseconds(0));
  std::vector<AlphaSubscription> subs;
  for (int i = 0; i < 2000; ++i) {
    auto s = alpha_capture::subscribe(*f.inst);
    ASSERT_TRUE(s.ok());
    subs.push_back(*s);
  }
  for (std::size_t i = 0; i < subs.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return subs[i].frames->closed(); })) << "subscription " << i << " joined an ended capture";
  }
  for (const auto& s : subs) alpha_capture::unsubscribe(*f.inst, s.id);
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
}

TEST(AlphaCapture, OutputTwoNeitherCropsNorTouchesTheBackground) {
  Fixture f(2);
  f.backdrop->inset = 28;
  f.backdrop->width = 100;
  f.backdrop->height = 100;
  auto a = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  f.engine->grant(1);
  auto pic = a->frames->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(pic);
  EXPECT_EQ((*pic)->width, 2u);
  ASSERT_TRUE(f.engine->last_options);
  EXPECT_FALSE(f.engine->last_options->crop);
  alpha_capture::unsubscribe(*f.inst, a->id);
  ASSERT_TRUE(eventually([&] { return f.inst->winding_down() == 0; }));
  EXPECT_TRUE(f.backdrop->seen().empty());
}

TEST(AlphaCapture, DestroyingTheInstanceStopsAndJoinsItsThread) {
  Fixture f;
  auto a = alpha_capture::subscribe(*f.inst);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(eventually([&] { return f.engine->capturers() == 1; }));
  f.inst.reset();  // blocked in the engine: the stop wakes it
  EXPECT_EQ(f.engine->capturers(), 0);
  EXPECT_TRUE(a->frames->closed());
}

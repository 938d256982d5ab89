// Receiver preparation against a window that carries out what it is asked.
#include "media/receiver_prep.hpp"

#include <gtest/gtest.h>

using namespace zx;

namespace {

// Stands in for the receiver's window. Setters append a word to ops, so tests can check which
// calls were made and in what order, while the getters leave no trace there. Moves and sizes take
// effect at once unless stuck is set.
struct FakeWindow : ReceiverWindowOps {
  bool fullscreen = false;
  bool fullscreen_fails = false;
  int x = 0, y = 0, w = 800, h = 600;
  bool stuck = false;  // ignores moves and resizes
  std::vector<std::string> ops;

  std::optional<bool> is_fullscreen() override {
    if (fullscreen_fails) return std::nullopt;
    return fullscreen;
  }
  // At a scale of 1.0 the numbers passed to set_position and set_size can be stored unconverted
  // and reported back by the inner getters.
  std::optional<double> scale_factor() override { return 1.0; }
  std::optional<std::pair<int, int>> inner_position() override { return std::make_pair(x, y); }
  std::optional<std::pair<int, int>> inner_size() override { return std::make_pair(w, h); }
  // Only logs the request; the fullscreen flag keeps its value, so a caller polling is_fullscreen
  // never sees a change.
  void set_fullscreen(bool on) override { ops.push_back(on ? "fullscreen" : "windowed"); }
  void set_position(double px, double py) override {
    ops.push_back("move");
    // The comma operator puts both assignments under the one condition, so a stuck window keeps x
    // and y alike. The cast drops any fraction. The move is logged either way, which lets a test
    // count futile attempts.
    if (!stuck) x = static_cast<int>(px), y = static_cast<int>(py);
  }
  void set_size(double pw, double ph) override {
    ops.push_back("size");
    if (!stuck) w = static_cast<int>(pw), h = static_cast<int>(ph);
  }
  void unminimize() override { ops.push_back("unminimize"); }
  void show() override { ops.push_back("show"); }
  bool eval(const std::string&) override {
    ops.push_back("eval");
    return false;
  }
};

struct FakeHost : ReceiverCaptureHost {
  // Shared with the code under test through receiver_window(), so a test can set the window up
  // beforehand and inspect it afterwards.
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // Stays nullopt unless a test fills it, which stands for a host that cannot list its displays.
  std::optional<std::vector<CaptureDisplay>> list;
  double menubar = 0;
  std::shared_ptr<ReceiverWindowOps> receiver_window() override { return window; }
  std::optional<std::vector<CaptureDisplay>> displays() override { return list; }
  double menubar_height_for_display(std::uint32_t) override { return menubar; }
};

const CaptureDisplay kPrimary{1, 0, 0, 1920, 1080, true};

}  // namespace

TEST(ReceiverPrep, BoxOfTheDisplay) {
  EXPECT_EQ(box_size(CaptureDisplay{2, 0, 0, 1920, 1080, false}), std::make_pair(1920.0, 1080.0));
  EXPECT_EQ(box_size(CaptureDisplay{2, 0, 0, 1920, 1200, false}), std::make_pair(1920.0, 1080.0));
  EXPECT_EQ(box_size(CaptureDisplay{2, 0, 0, 2560, 1080, false}), std::make_pair(1920.0, 1080.0));
  // The box keeps a 16:9 shape inside the display: 1512 * 9 / 16 = 850.5, expected as 851.
  EXPECT_EQ(box_size(CaptureDisplay{2, 0, 0, 1512, 982, false}), std::make_pair(1512.0, 851.0));
  EXPECT_EQ(box_size(std::nullopt), std::make_pair(1920.0, 1080.0));
  EXPECT_EQ(box_display({kPrimary})->id, 1u);
  EXPECT_FALSE(box_display({}));
}

TEST(ReceiverPrep, FullScreenReceiverOnASecondaryDisplayStaysWhereItIs) {
  struct Case {
    CaptureDisplay secondary;
    CaptureArea expected;
  };
  // Expected areas are relative to the display's own origin, so its x of 1920 does not appear in
  // them. The box is centred: (1200 - 1080) / 2 = 60 down, or (2560 - 1920) / 2 = 320 across.
  const std::vector<Case> cases = {
      {{2, 1920, 0, 1920, 1080, false}, {0, 0, 1920, 1080}},
      {{2, 1920, 0, 1920, 1200, false}, {0, 60, 1920, 1080}},
      {{2, 1920, 0, 2560, 1080, false}, {320, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.list = std::vector<CaptureDisplay>{kPrimary, c.secondary};
    host.window->fullscreen = true;
    ManualClock clock;
    auto area = prepare_receiver_capture(host, clock);
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, c.expected);
    EXPECT_TRUE(host.window->ops.empty());
  }
}

TEST(ReceiverPrep, MovesAndSizesAWindowedReceiver) {
  FakeHost host;
  host.list = std::vector<CaptureDisplay>{kPrimary, {2, 1920, 0, 1920, 1080, false}};
  host.menubar = 24;
  ManualClock clock;
  const auto start = clock.now();
  auto area = prepare_receiver_capture(host, clock);
  ASSERT_TRUE(area);
  // The crop is the window position minus the display origin: 1920 - 1920 = 0 across and 24 - 0 =
  // 24 down, below the menu bar.
  EXPECT_EQ(*area, (CaptureArea{0, 24, 1920, 1080}));
  EXPECT_EQ(host.window->x, 1920);
  EXPECT_EQ(host.window->y, 24);
  EXPECT_EQ(host.window->w, 1920);
  EXPECT_EQ(host.window->h, 1080);
  EXPECT_EQ(host.window->ops.front(), "windowed");
  // 3 s of waiting for full screen happened on the clock, not in real time.
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(3000));
}

TEST(ReceiverPrep, OneDisplayParksTheReceiverAtTheRightEdge) {
  FakeHost host;
  host.list = std::vector<CaptureDisplay>{kPrimary};
  ManualClock clock;
  auto area = prepare_receiver_capture(host, clock);
  ASSERT_TRUE(area);
  // 1920 - 1 leaves a single column of the window on the display. The area keeps its full width
  // even though it runs past the right edge.
  EXPECT_EQ(host.window->x, 1919);
  EXPECT_EQ(*area, (CaptureArea{1919, 0, 1920, 1080}));
}

TEST(ReceiverPrep, FailuresFallBack) {
  {  // no receiver
    struct NoWindow : FakeHost {
      std::shared_ptr<ReceiverWindowOps> receiver_window() override { return nullptr; }
    } host;
    ManualClock clock;
    EXPECT_FALSE(prepare_receiver_capture(host, clock));
  }
  {  // no displays: placed at (0, 0) with the 1920 x 1080 box and crop (0, 0)
    FakeHost host;
    ManualClock clock;
    auto area = prepare_receiver_capture(host, clock);
    EXPECT_EQ(*area, (CaptureArea{0, 0, 1920, 1080}));
  }
  {  // a window that never moves: ten attempts, then the computed box anyway
    FakeHost host;
    host.list = std::vector<CaptureDisplay>{kPrimary, {2, 1920, 0, 1920, 1080, false}};
    host.window->stuck = true;
    host.window->x = 5;
    ManualClock clock;
    auto area = prepare_receiver_capture(host, clock);
    EXPECT_EQ(std::count(host.window->ops.begin(), host.window->ops.end(), "move"), 11);
    // The offset comes from where the window really is, so it may be negative, here -1915. The
    // size comes from the box, not from the window, which is still 800 x 600.
    EXPECT_EQ(*area, (CaptureArea{5 - 1920.0, 0, 1920, 1080}));
  }
}

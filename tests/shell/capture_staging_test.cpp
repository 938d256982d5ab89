// The placement rules of the receiver staging for a recording.
#include "shell/capture_staging.hpp"

#include "core/app.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace zx {
namespace {

TEST(RecordingReceiverTarget, LargestSixteenByNineOfTheFirstSecondaryDisplay) {
  struct Case {
    std::vector<DisplayRecord> displays;
    RecordingReceiverTarget expected;
  };
  const auto primary = test::display(1, 0, 0, 1920, 1080, true);
  const std::vector<Case> cases = {
      {{}, {1920, 1080, std::nullopt}},
      {{primary, test::display(2, 1920, 0, 2560, 1440, false)}, {2560, 1440, std::make_pair(1920.0, 0.0)}},
      {{primary, test::display(2, 1920, 0, 1920, 1200, false)}, {1920, 1080, std::make_pair(1920.0, 0.0)}},
      {{primary, test::display(2, -2560, 100, 2560, 1080, false)}, {1920, 1080, std::make_pair(-2560.0, 100.0)}},
      // The first display not marked primary, wherever it is listed.
      {{test::display(3, 0, 1080, 1512, 982, false), primary}, {1512, 850.5, std::make_pair(0.0, 1080.0)}},
      // Every display primary: the first one.
      {{test::display(4, 10, 20, 1280, 1024, true), primary}, {1280, 720, std::make_pair(10.0, 20.0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_receiver_target(c.displays), c.expected) << c.displays.size();
  }
}

TEST(RecordingReceiverTarget, OnlyFocusWhenFullScreenOrAlreadyOfTheTargetSize) {
  const RecordingReceiverTarget fhd{1920, 1080, std::nullopt};
  const RecordingReceiverTarget half{1512, 850.5, std::nullopt};
  struct Case {
    bool fullscreen;
    std::optional<std::pair<long, long>> inner;
    double scale;
    const RecordingReceiverTarget& target;
    bool placed;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, 1.0, fhd, true},
      {false, std::nullopt, 1.0, fhd, false},  // size unknown
      {false, std::make_pair(1920L, 1080L), 1.0, fhd, true},
      {false, std::make_pair(1920L, 1080L), 2.0, fhd, false},  // compared in physical pixels
      {false, std::make_pair(3840L, 2160L), 2.0, fhd, true},
      {false, std::make_pair(1919L, 1080L), 1.0, fhd, false},
      {false, std::make_pair(1512L, 851L), 1.0, half, true},  // 850.5 rounds half away from zero
      {false, std::make_pair(1512L, 850L), 1.0, half, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(receiver_already_placed(c.fullscreen, c.inner, c.scale, c.target), c.placed) << "case " << i;
  }
}

// The capture platform's receiver window cannot reach the page; wrapped, the
// preparation's fit script runs in the receiver's page through the window
// layer, at once and after each of the three delays, while every window
// operation still goes to the capture platform's window.
TEST(WithPageScripts, ThePreparationsFitScriptReachesTheReceiverPage) {
  struct Window : ReceiverWindowOps {
    int x = 0, y = 0, w = 800, h = 600;
    std::vector<std::string> ops;
    std::optional<bool> is_fullscreen() override { return false; }
    std::optional<double> scale_factor() override { return 1.0; }
    std::optional<std::pair<int, int>> inner_position() override { return std::make_pair(x, y); }
    std::optional<std::pair<int, int>> inner_size() override { return std::make_pair(w, h); }
    void set_fullscreen(bool) override { ops.push_back("windowed"); }
    void set_position(double px, double py) override { x = int(px), y = int(py); }
    void set_size(double pw, double ph) override { w = int(pw), h = int(ph); }
    void unminimize() override {}
    void show() override {}
    bool eval(const std::string&) override {
      ops.push_back("eval");
      return false;  // as the X11 view of the window answers
    }
  };
  struct Host : ReceiverCaptureHost {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ReceiverWindowOps> receiver_window() override { return window; }
    std::optional<std::vector<CaptureDisplay>> displays() override {
      return std::vector<CaptureDisplay>{{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1920, 1080, false}};
    }
    double menubar_height_for_display(std::uint32_t) override { return 0; }
    std::uint32_t receiver_display_id() override { return 2; }
  };
  test::TestApp t;
  test::FakeWindows windows;
  windows.add("receiver", {.title = "Zemlox-QTV Receiver"});
  t.app().set_windows(&windows);
  auto inner = std::make_shared<Host>();
  auto host = with_page_scripts(t.app(), inner);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(with_page_scripts(t.app(), nullptr), nullptr);
  EXPECT_EQ(host->receiver_display_id(), 2u);

  // Wait for full screen, then the preparation places and sizes the window.
  ManualClock clock;
  std::vector<std::chrono::milliseconds> delays;
  const Later later = [&delays](std::chrono::milliseconds d, std::function<void()> fn) {
    delays.push_back(d);
    fn();
  };
  const auto area = prepare_receiver_capture(*host, clock, later);
  ASSERT_TRUE(area);
  EXPECT_EQ(std::make_pair(inner->window->x, inner->window->y), std::make_pair(1920, 0));
  EXPECT_EQ(std::make_pair(inner->window->w, inner->window->h), std::make_pair(1920, 1080));
  EXPECT_EQ(inner->window->ops, std::vector<std::string>{"windowed"});  // no script went to the X11 view
  t.main().run_pending();
  const std::string fit = "eval receiver if (typeof window.fitToScreen === 'function') window.fitToScreen();";
  EXPECT_EQ(windows.count(fit), 4u);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(400),
                                                             std::chrono::milliseconds(900)}));
  t.app().set_windows(nullptr);
}

}  // namespace
}  // namespace zx

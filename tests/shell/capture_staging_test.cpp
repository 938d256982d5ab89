// The placement rules of the receiver staging for a recording.
#include "shell/capture_staging.hpp"

#include "support/fake_windows.hpp"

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

}  // namespace
}  // namespace zx

#include "shell/view_road.hpp"

#include <gtest/gtest.h>

using namespace zx;

namespace {

struct RoadCase {
  const char* label;
  bool transparent_window;
  WindowBackground background;
  ViewRoad road;
};

TEST(ViewRoad, ReceiversTakeLayersOnlyWhileTheirTransparencyIsNeeded) {
  const RoadCase cases[] = {
      // An opaque window: every pixel the page paints is opaque.
      {"controller", false, WindowBackground::Transparent, ViewRoad::Direct},
      {"output", false, WindowBackground::Dark, ViewRoad::Direct},
      // A receiver shows its dark background behind the page until an
      // output films it with its alpha.
      {"receiver", true, WindowBackground::Dark, ViewRoad::Direct},
      {"receiver", true, WindowBackground::Transparent, ViewRoad::Layers},
      {"receiver2", true, WindowBackground::Dark, ViewRoad::Direct},
      {"receiver2", true, WindowBackground::Transparent, ViewRoad::Layers},
      // Other transparent windows are seen through whatever their background.
      {"main", true, WindowBackground::Transparent, ViewRoad::Layers},
      {"settings", true, WindowBackground::Dark, ViewRoad::Layers},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_view_road(c.label, c.transparent_window, c.background), c.road)
        << c.label << " transparent=" << c.transparent_window
        << " background=" << (c.background == WindowBackground::Dark ? "dark" : "transparent");
  }
}

TEST(ViewRoad, LayersOnceTakenStay) {
  // A receiver moves onto layers when its transparency is first needed...
  EXPECT_EQ(next_view_road(ViewRoad::Direct, "receiver", true, WindowBackground::Dark), ViewRoad::Direct);
  EXPECT_EQ(next_view_road(ViewRoad::Direct, "receiver", true, WindowBackground::Transparent), ViewRoad::Layers);
  // ...and keeps them once dark again.
  EXPECT_EQ(next_view_road(ViewRoad::Layers, "receiver", true, WindowBackground::Dark), ViewRoad::Layers);
  EXPECT_EQ(next_view_road(ViewRoad::Layers, "receiver2", true, WindowBackground::Dark), ViewRoad::Layers);
  // An opaque window never leaves the direct road.
  EXPECT_EQ(next_view_road(ViewRoad::Direct, "controller", false, WindowBackground::Transparent), ViewRoad::Direct);
}

}  // namespace

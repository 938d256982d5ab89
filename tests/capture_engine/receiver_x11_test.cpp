// Receiver preparation on the real X server with a window of the test's own.
#include "capture_engine/receiver_x11.hpp"
#include "capture_engine/x_test_window.hpp"

#include <gtest/gtest.h>

using namespace zx;

TEST(ReceiverX11, ParksAndSizesTheReceiverOnASingleDisplay) {
  if (!test::have_display()) GTEST_SKIP() << "needs an X server (DISPLAY)";
  test::XTestWindow win("receiver under test", 100, 100, 640, 360);
  caplet::X11ReceiverHost host("", [&] { return static_cast<std::uint32_t>(win.id()); });

  const auto displays = host.displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);  // Xvfb: one screen
  const CaptureDisplay d = displays->front();
  EXPECT_TRUE(d.primary);  // the only display counts as primary, as in GTK
  EXPECT_EQ(host.menubar_height_for_display(d.id), 0.0);

  SystemClock clock;
  auto area = prepare_receiver_capture(host, clock);
  ASSERT_TRUE(area);
  // One display: the receiver waits just outside the right edge, sized to the box.
  EXPECT_EQ(*area, (CaptureArea{d.width - 1, 0, 1920, 1080}));
  auto ops = host.receiver_window();
  EXPECT_EQ(ops->inner_position(), std::make_pair(static_cast<int>(d.width) - 1, 0));
  EXPECT_EQ(ops->inner_size(), std::make_pair(1920, 1080));
  EXPECT_EQ(ops->is_fullscreen(), false);
  // Its centre lies beyond the right edge: on no display.
  EXPECT_EQ(host.receiver_display_id(), 0u);
  ops->set_position(100, 100);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (ops->inner_position() == std::make_pair(100, 100)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }());
  EXPECT_EQ(host.receiver_display_id(), d.id);
}

TEST(ReceiverX11, FindsTheReceiverByItsTitle) {
  if (!test::have_display()) GTEST_SKIP() << "needs an X server (DISPLAY)";
  const std::string title = "Zemlox-QTV Receiver #" + std::to_string(::getpid());
  test::XTestWindow other("Zemlox-QTV Controller", 0, 0, 50, 50);
  test::XTestWindow win(title, 10, 20, 64, 48);
  caplet::X11ReceiverHost host("", title);
  auto ops = host.receiver_window();
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->inner_size(), std::make_pair(64, 48));
  EXPECT_EQ(ops->inner_position(), std::make_pair(10, 20));
  caplet::X11ReceiverHost none("", "No such window");
  EXPECT_FALSE(none.receiver_window());
}

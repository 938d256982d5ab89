// The transparent receiver capture on the test's X server: a window of the
// 32-bit visual whose pixels the server holds premultiplied arrives
// un-premultiplied; two subscribers share one capture; the last one leaving
// makes the receiver dark again; another program's "Receiver" is never filmed.
#include "capture_engine/engine.hpp"
#include "capture_engine/x_test_window.hpp"
#include "media/alpha_capture.hpp"
#include "media/fakes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace zx;
using zx::test::eventually;
using zx::test::XTestWindow;

namespace {

struct RecordingBackdrop : ReceiverBackdrop {
  std::mutex mu;
  std::vector<bool> calls;
  void set_transparent(bool on) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(on);
  }
  double top_inset(double*, double*) override { return 0; }
  std::vector<bool> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

}  // namespace

TEST(AlphaCaptureX11, UnpremultipliedPicturesOfOurOwnArgbReceiver) {
  if (!zx::test::have_display()) GTEST_SKIP() << "needs an X server (DISPLAY)";
  // Another program's window with the receiver's title, first in the list.
  XTestWindow foreign("Zemlox-QTV Receiver", 0, 0, 64, 32, 32);
  foreign.set_pid(static_cast<std::uint32_t>(::getpid()) + 100000);
  foreign.fill([](int, int) { return 0xFF00FF00u; });  // opaque green
  XTestWindow ours("Zemlox-QTV Receiver", 100, 0, 64, 32, 32);
  ours.set_pid(static_cast<std::uint32_t>(::getpid()));
  // Left half: half-transparent red as the server holds it (premultiplied);
  // right half: fully transparent.
  ours.fill([](int x, int) { return x < 32 ? 0x80800000u : 0x00000000u; });

  auto backdrop = std::make_shared<RecordingBackdrop>();
  AlphaCaptureInstance inst(1);
  inst.set_engine(std::make_shared<caplet::XcbCaptureEngine>());
  inst.set_backdrop(backdrop);
  auto a = alpha_capture::subscribe(inst);
  auto b = alpha_capture::subscribe(inst);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  auto fa = a->frames->recv_for(std::chrono::seconds(10));
  auto fb = b->frames->recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(fa && fb);
  const AlphaFrame& f = **fa;
  ASSERT_EQ(f.width, 64u);
  ASSERT_EQ(f.height, 32u);
  const std::uint8_t* left = f.pixels->data() + (5 * 64 + 5) * 4;
  const std::uint8_t* right = f.pixels->data() + (5 * 64 + 50) * 4;
  EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{0, 0, 255, 128}));
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(backdrop->seen(), std::vector<bool>{true});

  alpha_capture::unsubscribe(inst, a->id);
  EXPECT_TRUE(inst.running());
  alpha_capture::unsubscribe(inst, b->id);
  ASSERT_TRUE(eventually([&] { return inst.winding_down() == 0; }));
  EXPECT_EQ(backdrop->seen(), (std::vector<bool>{true, false}));
}

// The pictures NDI send and DeckLink take of a receiver: by default its own
// transparent capture, started by the first subscriber and stopped by the
// last; a source put in its place is used until it is taken away again.
#include "media/alpha_feed.hpp"
#include "media/fakes.hpp"
#include "media/states.hpp"
#include "support/test_app.hpp"
#include "support/test_feed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace zx;
using zx::test::eventually;
using zx::test::FakeEngine;

TEST(AlphaFeed, EachOutputTakesItsOwnReceiversTransparentCapture) {
  test::TestApp t;
  for (int output : {1, 2}) {
    SCOPED_TRACE(output);
    std::shared_ptr<AlphaCaptureInstance> inst;
    if (output == 2)
      inst = t.app().state<AlphaCaptureState2>();
    else
      inst = t.app().state<AlphaCaptureState>();
    auto engine = std::make_shared<FakeEngine>();
    CaptureSource win{CaptureSource::Kind::Window, 7, output == 2 ? "Zemlox-QTV Output 2" : "Zemlox-QTV Receiver", 7};
    win.pid = ::getpid();
    engine->targets = {win};
    inst->set_engine(engine);
    inst->set_window_search(3, std::chrono::milliseconds(10));

    auto feed = alpha_feed_source(t.app(), output);
    auto sub = feed->subscribe();
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_TRUE(inst->running());
    ASSERT_TRUE(eventually([&] { return engine->capturers() == 1; }));
    engine->grant(1);
    // Output 1 first turns its receiver transparent through the main thread:
    // the test thread stands in for it meanwhile.
    std::optional<AlphaFramePtr> f;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !f && std::chrono::steady_clock::now() < until;) {
      t.main().run_pending();
      f = sub->frames->recv_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(f);
    ASSERT_TRUE(engine->last_options);
    EXPECT_TRUE(engine->last_options->transparent);

    feed->unsubscribe(sub->id);
    EXPECT_TRUE(sub->frames->closed());
    EXPECT_FALSE(inst->running());
    ASSERT_TRUE(eventually([&] { return inst->winding_down() == 0; }));
  }
}

TEST(AlphaFeed, ASourcePutInPlaceIsUsedUntilTakenAway) {
  test::TestApp t;
  auto own = std::make_shared<test::TestFeed>();
  set_alpha_feed_source(t.app(), 2, own);
  auto sub = alpha_feed_source(t.app(), 2)->subscribe();
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(own->live(), 1);
  EXPECT_FALSE(t.app().state<AlphaCaptureState2>()->running());
  alpha_feed_source(t.app(), 2)->unsubscribe(sub->id);
  EXPECT_EQ(own->live(), 0);

  set_alpha_feed_source(t.app(), 2, nullptr);
  t.app().state<AlphaCaptureState2>()->set_engine(std::make_shared<FakeEngine>());
  auto real = alpha_feed_source(t.app(), 2)->subscribe();
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(own->live(), 0);
  EXPECT_TRUE(t.app().state<AlphaCaptureState2>()->running());
  alpha_feed_source(t.app(), 2)->unsubscribe(real->id);
  EXPECT_FALSE(t.app().state<AlphaCaptureState2>()->running());
}

/*
 * Drives the fill/key commands of a test app against the fake shim library, from start through
 * pictures to stop. Each test builds a Rig, which loads the library, hands it to the app's
 * DeckLinkFillKeyState, puts a TestFeed behind each of the two outputs and records the status
 * events. A picture pushed into a feed is expected back as an entry in the fake's push list,
 * scaled to the mode and premultiplied. Pushes arrive asynchronously, so tests wait with
 * eventually before they read them. The fake's script fields have to be set before the command
 * that should meet them.
 */
#include "decklink/fill_key.hpp"

#include "core/app.hpp"
#include "decklink/states.hpp"
#include "fake_decklink.hpp"
#include "support/test_app.hpp"
#include "support/test_feed.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace zx {
namespace {

using test::TestFeed;

// Fills a picture with one BGRA colour. A nonzero `bytes` replaces the buffer size but not the
// stated width and height: 1920 by 1080 with 64 bytes holds 16 pixels where 8294400 bytes are
// promised.
AlphaFramePtr picture(int w, int h, std::array<std::uint8_t, 4> bgra, std::size_t bytes = 0) {
  auto f = std::make_shared<AlphaFrame>();
  std::vector<std::uint8_t> px(bytes ? bytes : static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::copy(bgra.begin(), bgra.end(), px.begin() + i);
  f->pixels = std::make_shared<const PixelBuffer>(std::move(px));
  f->width = static_cast<std::uint32_t>(w);
  f->height = static_cast<std::uint32_t>(h);
  return f;
}

// Polls every 2 ms on the calling thread. The condition is tested before the clock, so one that
// already holds passes whatever the limit; false means it did not hold before the time ran out.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

constexpr std::uint32_t kHp25 = 1215312437;
constexpr std::uint32_t kHp50_720 = 1752184112;

struct Rig {
  test::TestApp t;
  std::shared_ptr<DeckLinkFillKeyState> st = t.app().state<DeckLinkFillKeyState>();
  std::shared_ptr<decklink::Shim> shim = decklink::Shim::open(ZEMLOX_FAKE_DECKLINK);
  test::FakeDeckLink* fake = nullptr;
  std::shared_ptr<TestFeed> feed1 = std::make_shared<TestFeed>();
  std::shared_ptr<TestFeed> feed2 = std::make_shared<TestFeed>();
  // Atomic because the callbacks may run on a thread other than the test's, as when a capture ends
  // by itself.
  std::atomic<int> activations{0}, deactivations{0};
  std::mutex ev_mu;
  std::vector<json> events;

  Rig() {
    // Looks the state up in the very library the shim was loaded from, so both see the same static
    // object. `fake` stays null when the library did not open, which is why tests assert it first.
    if (shim) fake = reinterpret_cast<test::FakeDeckLink* (*)()>(::dlsym(shim->handle(), "fake_decklink_state"))();
    // The fake's state is static in its library and can outlive a Rig, so counts and scripts of an
    // earlier test are cleared here.
    if (fake) fake->reset();
    st->shim = shim;
    st->activate_receiver2 = [this] { ++activations; };
    st->deactivate_receiver2 = [this] { ++deactivations; };
    set_alpha_feed_source(t.app(), 1, feed1);
    set_alpha_feed_source(t.app(), 2, feed2);
    t.app().add_event_sink([this](const std::string& e, const json& p) {
      if (e != "decklink-fill-key-status") return;
      std::lock_guard<std::mutex> lock(ev_mu);
      events.push_back(p);
    });
  }
  // Stops the outputs while the members still exist: the callbacks and the event sink hold `this`,
  // and the event list and its mutex are destroyed before the app.
  ~Rig() { t.call("stop_fill_key_output"); }
  CommandResult start(int device, std::uint32_t mode, int output = 1) {
    return t.call("start_fill_key_output", {{"deviceIndex", device}, {"displayMode", mode}, {"output", output}});
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> lock(ev_mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["state"]);
    return out;
  }
  std::size_t pushes() {
    std::lock_guard<std::mutex> lock(fake->mu);
    return fake->pushes.size();
  }
  // Returns a copy made under the lock, since a later push may move the vector's elements.
  test::FakeDeckLinkPush push_at(std::size_t i) {
    std::lock_guard<std::mutex> lock(fake->mu);
    return fake->pushes.at(i);
  }
};

TEST(DeckLinkPremultiply, TableAndPixels) {
  const std::uint8_t* t = decklink::premultiply_table();
  struct Row {
    unsigned a, c, want;
  } rows[] = {{0, 255, 0}, {128, 255, 128}, {255, 200, 200}, {1, 255, 1}, {128, 1, 1}, {64, 100, 25}};
  // The table is indexed by alpha * 256 + colour and rounds to the nearest value: 64 * 100 / 255 =
  // 25.1 gives 25, and 128 * 1 / 255 = 0.502 gives 1.
  for (const auto& r : rows) EXPECT_EQ(t[r.a * 256 + r.c], r.want) << r.a << " " << r.c;
  std::uint8_t px[] = {10, 20, 30, 255, 255, 255, 255, 0, 255, 128, 0, 128};
  decklink::premultiply(px, 3);
  // Alpha bytes stay as they are. Opaque pixels keep their colour, alpha 0 clears it, and at alpha
  // 128 the colours 255 and 128 become 128 and 64.
  const std::uint8_t want[] = {10, 20, 30, 255, 0, 0, 0, 0, 128, 64, 0, 128};
  EXPECT_EQ(0, std::memcmp(px, want, sizeof px));
}

TEST(DeckLinkFillKey, RunsScalesEveryPictureSizeAndStops) {
  Rig r;
  ASSERT_TRUE(r.fake);
  r.fake->devices_json = R"([{"name":"Card A","supportsExternalKeying":true,"supportsInternalKeying":false}])";
  ASSERT_TRUE(r.start(0, kHp25).ok);
  auto status = r.t.call("fill_key_output_status").value;
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["deviceName"], "Card A");
  EXPECT_EQ(status["formatLabel"], "1080p25");
  EXPECT_EQ(r.t.call("start_fill_key_output", {{"deviceIndex", 0}, {"displayMode", kHp25}}).error,
            decklink::kBusyText);

  r.feed1->push(picture(1920, 1080, {255, 255, 255, 128}));  // the mode's own size
  ASSERT_TRUE(eventually([&] { return r.pushes() == 1; }));
  // White at alpha 128 comes out as 255 * 128 / 255 = 128, with the alpha byte itself unchanged.
  EXPECT_EQ(r.push_at(0).first_pixels[0], 128);
  EXPECT_EQ(r.push_at(0).first_pixels[3], 128);
  // Other sizes are scaled to the mode, each new size with a scaler of its own.
  r.feed1->push(picture(1280, 720, {0, 0, 200, 255}));
  r.feed1->push(picture(640, 360, {0, 100, 0, 255}));
  // Back to a size seen before the last one, so a scaler kept from the 640 by 360 picture would
  // not fit.
  r.feed1->push(picture(1280, 720, {50, 0, 0, 255}));
  ASSERT_TRUE(eventually([&] { return r.pushes() == 4; }));
  for (std::size_t i = 1; i < 4; ++i) {
    auto p = r.push_at(i);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
  }
  // Each source had a different opaque colour, so one byte tells which picture this is: index 2 is
  // red, 1 green and 0 blue in BGRA order. Reading the last pixels shows the scaling reached the
  // end of the frame.
  EXPECT_EQ(r.push_at(1).last_pixels[2], 200);
  EXPECT_EQ(r.push_at(2).last_pixels[1], 100);
  EXPECT_EQ(r.push_at(3).last_pixels[0], 50);
  // A picture shorter than its stated size is skipped, never read past.
  r.feed1->push(picture(1920, 1080, {1, 1, 1, 255}, 64));
  // A valid picture sent behind the short one marks its place: if the fifth push holds 9, the
  // short one produced no push and did not stop the output.
  r.feed1->push(picture(1920, 1080, {9, 9, 9, 255}));
  ASSERT_TRUE(eventually([&] { return r.pushes() == 5; }));
  EXPECT_EQ(r.push_at(4).first_pixels[0], 9);

  EXPECT_TRUE(r.t.call("stop_fill_key_output", {{"deviceIndex", 0}}).ok);
  status = r.t.call("fill_key_output_status").value;
  EXPECT_EQ(status["active"], false);
  EXPECT_TRUE(status["deviceName"].is_null());
  // Read right after the stop was answered, without waiting, so the stop must have closed the
  // device and ended the subscription by then.
  EXPECT_EQ(r.fake->closes, 1);
  EXPECT_EQ(r.feed1->live(), 0);
  EXPECT_EQ(r.states(), (std::vector<std::string>{"started", "stopped"}));
}

TEST(DeckLinkFillKey, TwoStartsOnOneDeviceAtOnceGiveOneOutputAndOneBusyError) {
  Rig r;
  ASSERT_TRUE(r.fake);
  // Holds the first open for 300 ms so that the second start most likely arrives during it. The
  // device has to count as busy while it is still opening.
  r.fake->open_delay = std::chrono::milliseconds(300);
  auto a = std::async(std::launch::async, [&] { return r.start(3, kHp25); });
  auto b = std::async(std::launch::async, [&] { return r.start(3, kHp25); });
  auto ra = a.get(), rb = b.get();
  // Either start may win; exactly one has to.
  EXPECT_NE(ra.ok, rb.ok);
  EXPECT_EQ((ra.ok ? rb : ra).error, decklink::kBusyText);
  // The refused start never got as far as the shim.
  EXPECT_EQ(r.fake->opens.size(), 1u);
  EXPECT_EQ(r.t.call("fill_key_output_status").value["outputs"].size(), 1u);
}

TEST(DeckLinkFillKey, FailedOpenLeavesNoEntryAndAnswersAfterTheThreadEnded) {
  Rig r;
  ASSERT_TRUE(r.fake);
  r.fake->failing_devices = {1};
  auto res = r.start(1, kHp25);
  EXPECT_EQ(res.error, decklink::kOpenFailedText);
  EXPECT_EQ(r.states(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(r.feed1->live(), 0);
  EXPECT_EQ(r.t.call("fill_key_output_status").value["active"], false);
  // The device is free again.
  r.fake->failing_devices.clear();
  EXPECT_TRUE(r.start(1, kHp25).ok);
}

TEST(DeckLinkFillKey, SlowOpenTimesOutOnlyAfterItsThreadEnded) {
  Rig r;
  ASSERT_TRUE(r.fake);
  r.st->open_timeout = std::chrono::milliseconds(100);
  // The open takes 400 ms against a limit of 100 ms, so it succeeds after the timeout and leaves a
  // handle that somebody has to close.
  r.fake->open_delay = std::chrono::milliseconds(400);
  auto res = r.start(0, kHp25);
  EXPECT_EQ(res.error, decklink::kOpenTimeoutText);
  // By the answer the late open was closed again and the thread has ended.
  EXPECT_EQ(r.fake->open_handles, 0);
  EXPECT_EQ(r.fake->closes, 1);
  EXPECT_EQ(r.states(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(r.feed1->live(), 0);
  EXPECT_EQ(r.t.call("fill_key_output_status").value["active"], false);
}

TEST(DeckLinkFillKey, Output2OnTwoDevicesKeepsReceiver2UntilBothEnded) {
  Rig r;
  ASSERT_TRUE(r.fake);
  ASSERT_TRUE(r.start(0, kHp50_720, 2).ok);
  ASSERT_TRUE(r.start(1, kHp50_720, 2).ok);
  // Each start activates receiver2, while deactivation is expected once, after the last output on
  // it has gone.
  EXPECT_EQ(r.activations, 2);
  EXPECT_EQ(r.feed2->live(), 2);
  EXPECT_EQ(r.feed1->live(), 0);
  r.feed2->push(picture(1920, 1080, {0, 0, 0, 255}));
  ASSERT_TRUE(eventually([&] { return r.pushes() == 2; }));
  // The 1920 by 1080 picture was scaled down to the mode's 1280 by 720.
  EXPECT_EQ(r.push_at(0).width, 1280);
  EXPECT_TRUE(r.t.call("stop_fill_key_output", {{"deviceIndex", 0}}).ok);
  EXPECT_EQ(r.deactivations, 0);
  // The other one's capture ends: it leaves by itself, and receiver2 goes.
  r.feed2->end();
  ASSERT_TRUE(eventually([&] { return r.deactivations == 1; }));
  // Waited for separately, because the entry may disappear only after receiver2 was deactivated.
  EXPECT_TRUE(eventually([&] { return r.t.call("fill_key_output_status").value["active"] == false; }));
}

TEST(DeckLinkFillKey, FailedSubscriptionOfOutput2ReleasesReceiver2) {
  Rig r;
  // Here the card opens and the subscription fails, so receiver2 is already active and has to be
  // released again: one activation, one deactivation.
  r.feed2->fail = true;
  EXPECT_EQ(r.start(0, kHp25, 2).error, "receiver window not found");
  EXPECT_EQ(r.activations, 1);
  EXPECT_EQ(r.deactivations, 1);
  EXPECT_TRUE(r.start(0, kHp25, 1).ok);  // not left busy
}

TEST(DeckLinkDevices, ListAnswersOfTheShim) {
  Rig r;
  ASSERT_TRUE(r.fake);
  struct Row {
    std::optional<std::string> raw;
    bool ok;
    std::string expect;  // the JSON answer, or the start of the error
  } rows[] = {
      {std::string("[]"), true, "[]"},
      {std::string(R"([{"name":"Duo \"2\"","supportsExternalKeying":true,"supportsInternalKeying":true}])"), true,
       R"([{"name":"Duo \"2\"","supportsExternalKeying":true,"supportsInternalKeying":true}])"},
      {std::nullopt, false, "decklink_list_devices_json returned null"},
      {std::string(R"([{"name":"x"}])"), false, "DeckLink device JSON parse failed: "},
  };
  for (const auto& row : rows) {
    r.fake->devices_json = row.raw;
    auto res = r.t.call("list_decklink_devices");
    ASSERT_EQ(res.ok, row.ok);
    if (row.ok) {
      EXPECT_EQ(res.value.dump(), row.expect);
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test; the rest of
      // the message is the parser's own text.
      EXPECT_EQ(res.error.rfind(row.expect, 0), 0u) << res.error;
    }
  }
}

TEST(DeckLinkWithoutShim, ListAndStartSayItIsNotInstalledAndChangeNothing) {
  // With no shim in its state the app falls back to the process's one, so an installed library
  // would make the expected errors impossible.
  if (decklink::Shim::process()) GTEST_SKIP() << "a DeckLink shim library is installed here";
  Rig r;
  r.st->shim = nullptr;  // the process's: none
  struct Row {
    const char* command;
    json args;
  } rows[] = {
      {"list_decklink_devices", json::object()},
      {"start_fill_key_output", {{"deviceIndex", 0}, {"displayMode", kHp25}}},
      {"start_fill_key_output", {{"deviceIndex", 1}, {"displayMode", kHp25}, {"output", 2}}},
  };
  for (const auto& row : rows) {
    auto res = r.t.call(row.command, row.args);
    EXPECT_FALSE(res.ok) << row.command;
    EXPECT_EQ(res.error, decklink::kNotInstalledText) << row.command << " " << row.args.dump();
  }
  // No window shown, no capture asked for, no output, no event.
  EXPECT_EQ(r.activations, 0);
  EXPECT_EQ(r.deactivations, 0);
  EXPECT_EQ(r.feed1->subscribes + r.feed2->subscribes, 0);
  EXPECT_EQ(r.t.call("fill_key_output_status").value["active"], false);
  EXPECT_TRUE(r.states().empty());
  // Stopping with nothing running is a success, not an error.
  EXPECT_TRUE(r.t.call("stop_fill_key_output").ok);
}

// The card is opened before the window is shown or the capture subscribed, so a refused or late
// open has nothing of those to undo. The same holds for both outputs.
TEST(DeckLinkFillKey, CardThatCannotOpenTouchesNoWindowNorCapture) {
  Rig r;
  ASSERT_TRUE(r.fake);
  r.fake->failing_devices = {0};
  for (int output : {1, 2}) {
    EXPECT_EQ(r.start(0, kHp25, output).error, decklink::kOpenFailedText);
  }
  r.st->open_timeout = std::chrono::milliseconds(100);
  r.fake->open_delay = std::chrono::milliseconds(300);
  // Device 2 is not in the failing list, so its open does succeed, 200 ms after the limit.
  EXPECT_EQ(r.start(2, kHp25, 2).error, decklink::kOpenTimeoutText);
  EXPECT_EQ(r.activations, 0);
  EXPECT_EQ(r.deactivations, 0);
  EXPECT_EQ(r.feed1->subscribes + r.feed2->subscribes, 0);
  EXPECT_EQ(r.fake->open_handles, 0) << "the late open is closed again";
}

TEST(DeckLinkModes, UnknownCodeLabelAndSize) {
  // An unknown code is labelled with its value in eight hex digits and gets the size 1920 by 1080.
  EXPECT_EQ(decklink::format_label(0x12ab), "0x000012ab");
  EXPECT_EQ(decklink::mode_size(0x12ab), (std::pair<int, int>{1920, 1080}));
  EXPECT_EQ(decklink::mode_size(kHp50_720), (std::pair<int, int>{1280, 720}));
}

}  // namespace
}  // namespace zx

/*
 * Runs the NDI receive loop on its own thread against scripted sources and captures, and checks
 * the states it reports, their timing and the JPEGs it publishes. A rig ties this together: the
 * loop takes pictures from the fake runtime, its event callback stores each state with a time
 * stamp, and a hub subscriber collects the pictures. Tests script the fake first, then start the
 * thread, wait for a number of states, and mostly join it before reading the results. Pixel
 * conversion, the limits on picture shapes and the source listing are tested directly, without the
 * thread.
 */
#include "ndi/receive.hpp"

#include "ndi_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zx {
namespace {

using test::FakeNdiCapture;
using test::FakeNdiRuntime;

// The fourth byte of each pixel is dropped and the other three are reversed, so 1, 2, 3, 9 becomes
// 3, 2, 1. An 0xAA in the result would mean that padding was read as pixels.
TEST(NdiReceive, ConversionHonoursAWideStride) {
  // 2 x 2 pixels in rows of 12 bytes (4 bytes of padding each).
  const std::uint8_t src[24] = {1, 2, 3, 9, 4, 5, 6, 9, 0xAA, 0xAA, 0xAA, 0xAA,
                                7, 8, 9, 9, 10, 11, 12, 9, 0xAA, 0xAA, 0xAA, 0xAA};
  const auto rgb = ndi::rgb_from_bgra_rows(src, 2, 2, 12);
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

// Each side may be 1 to 16384 and the stride at least four times the width: 10 pixels need 40
// bytes, so 39 fails and 48 passes.
TEST(NdiReceive, PictureShapeLimits) {
  struct Row {
    int w, h, stride;
    bool ok;
  } rows[] = {{1, 1, 4, true},       {16384, 1, 65536, true}, {16385, 1, 65540, false}, {0, 10, 0, false},
              {10, 16385, 40, false}, {10, 10, 39, false},     {10, 10, -40, false},     {10, 10, 48, true}};
  for (const auto& r : rows) EXPECT_EQ(ndi::valid_picture_shape(r.w, r.h, r.stride), r.ok) << r.w << " " << r.stride;
}

// Everything the receiver thread uses lives here, so the destructor has to end that thread before
// the members go.
struct RecvRig {
  FakeNdiRuntime ndi;
  ManualClock clock;
  std::atomic<bool> stop{false};
  ndi::JpegHub hub = BroadcastHub<std::shared_ptr<const std::vector<std::uint8_t>>>::create(32);
  // Subscribed before the thread starts, so that the first picture is not missed.
  std::unique_ptr<BroadcastHub<std::shared_ptr<const std::vector<std::uint8_t>>>::Receiver> rx = hub->subscribe();
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> states;
  std::thread thread;

  void start(const std::string& source) {
    // The name is captured by value because the thread outlives the argument.
    thread = std::thread([this, source] {
      ndi::run_recv(*ndi.rt, source, stop, hub,
                    [this](const std::string&, const json& p) {
                      std::lock_guard<std::mutex> lock(mu);
                      states.emplace_back(clock.now(), p["state"].get<std::string>());
                    },
                    clock);
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& s : states) out.push_back(s.second);
    return out;
  }
  // Returns once at least n states are in; more may follow before the caller looks. The limit of
  // 10 s is real time, apart from the rig's clock.
  bool wait_states(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  ~RecvRig() {
    stop = true;
    // A test may have joined already. Destroying a thread that is still joinable would terminate
    // the program.
    if (thread.joinable()) thread.join();
  }
};

TEST(NdiReceive, SearchNotFoundAndRetryOnTheClock) {
  RecvRig r;
  ASSERT_TRUE(r.ndi.ok());
  r.ndi.fake->sources = {{std::string("cam 1"), std::nullopt}, {std::nullopt, std::nullopt}};
  r.start("CAM 1");  // differs in letter case only: never found
  ASSERT_TRUE(r.wait_states(3));
  r.stop = true;
  r.thread.join();
  auto s = r.seen();
  // The three awaited states plus the final one; the loop may have added others before it saw the
  // stop flag.
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 3), (std::vector<std::string>{"searching", "not_found", "searching"}));
  EXPECT_EQ(s.back(), "stopped");
  std::lock_guard<std::mutex> lock(r.mu);
  const auto gap1 = r.states[1].first - r.states[0].first, gap2 = r.states[2].first - r.states[1].first;
  // The search's 5 s and the retry's 2 s; a busy machine wakes the
  // receiver late, by far less than a whole wait more.
  EXPECT_GE(gap1, std::chrono::seconds(5));
  EXPECT_LT(gap1, std::chrono::milliseconds(6500));
  EXPECT_GE(gap2, std::chrono::seconds(2));
  EXPECT_LT(gap2, std::chrono::milliseconds(3500));
  // No name matched, so no receiver was ever created. Read without the lock, as the thread has
  // been joined.
  EXPECT_EQ(r.ndi.fake->recv_creates, 0);
}

// Five captures give two JPEGs and four frees, because the two dropped pictures must be given back
// as well. Once the script is used up the fake answers 0, which leads to the stall.
TEST(NdiReceive, ConnectsPublishesDropsInvalidShapesFreesOnceAndStalls) {
  RecvRig r;
  ASSERT_TRUE(r.ndi.ok());
  r.ndi.fake->sources = {{std::string("Other"), std::nullopt},
                         {std::string("Cam"), std::string("10.0.0.2:5961")},
                         {std::string("Cam"), std::string("10.0.0.3:5961")}};
  r.ndi.fake->captures = {
      FakeNdiCapture{1, 16, 8, 16 * 4 + 32, true, 200},    // wide stride: published
      FakeNdiCapture{1, 16385, 1, 16385 * 4, true, 1},     // too wide: dropped
      FakeNdiCapture{1, 16, 8, 60, true, 1},               // stride below 4 x width: dropped
      FakeNdiCapture{1, 0, 0, 0, false, 0},                // a record without data
      FakeNdiCapture{1, 8, 8, 32, true, 50},               // published
  };
  r.start("Cam");
  ASSERT_TRUE(r.wait_states(4));  // searching, connected, stalled, searching
  r.stop = true;
  r.thread.join();
  auto s = r.seen();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
            (std::vector<std::string>{"searching", "connected", "stalled", "searching"}));
  auto& f = *r.ndi.fake;
  EXPECT_EQ(f.recv_source_name, "Cam");
  EXPECT_EQ(f.recv_source_url, "10.0.0.2:5961");  // the first of the same name
  EXPECT_EQ(f.recv_name, "Zemlox Receiver");
  EXPECT_EQ(f.recv_settings.color_format, 0);
  EXPECT_EQ(f.recv_settings.bandwidth, 100);
  EXPECT_FALSE(f.recv_settings.allow_video_fields);
  EXPECT_TRUE(f.outstanding.empty());  // every picture freed
  EXPECT_EQ(f.bad_frees, 0);
  EXPECT_EQ(f.frees, 4);               // once each: no double free of the data-less record
  // Two JPEGs published, of the valid pictures.
  int jpegs = 0;
  while (true) {
    auto o = r.rx->try_recv();
    if (o.status != RecvStatus::Item) break;
    ASSERT_GE((*o.item)->size(), 2u);
    // 0xFF 0xD8 is the marker every JPEG begins with.
    EXPECT_EQ((**o.item)[0], 0xFF);
    EXPECT_EQ((**o.item)[1], 0xD8);
    ++jpegs;
  }
  EXPECT_EQ(jpegs, 2);
  std::lock_guard<std::mutex> lock(r.mu);
  EXPECT_GT(r.states[2].first - r.states[1].first, std::chrono::seconds(5));
}

TEST(NdiReceive, ErrorReconnectsAtOnce) {
  RecvRig r;
  ASSERT_TRUE(r.ndi.ok());
  r.ndi.fake->sources = {{std::string("Cam"), std::nullopt}};
  // Type 4 is the error answer; the other fields keep their defaults and are not used.
  r.ndi.fake->captures = {FakeNdiCapture{4}};
  r.start("Cam");
  ASSERT_TRUE(r.wait_states(4));
  auto s = r.seen();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
            (std::vector<std::string>{"searching", "connected", "error", "searching"}));
  // A source without an address is passed on as null, not as an empty string.
  EXPECT_TRUE(r.ndi.fake->recv_source_url_null);
}

TEST(NdiReceive, SourceListWithAndWithoutTheRuntime) {
  FakeNdiRuntime n;
  ASSERT_TRUE(n.ok());
  n.fake->sources = {{std::string("A"), std::nullopt}, {std::nullopt, std::nullopt}, {std::string("B\xff"), std::nullopt}};
  // The nameless source is left out, and the byte 0xFF, which is not valid UTF-8, comes back as
  // the replacement character EF BF BD.
  EXPECT_EQ(ndi::list_sources(n.rt.get()), (std::vector<std::string>{"A", "B\xEF\xBF\xBD"}));
  EXPECT_TRUE(ndi::list_sources(nullptr).empty());
  FakeNdiRuntime failing;
  // The library loads but refuses to initialise, which gives the same empty list as having no
  // runtime.
  failing.fake->init_result = false;
  EXPECT_TRUE(ndi::list_sources(failing.rt.get()).empty());
}

}  // namespace
}  // namespace zx

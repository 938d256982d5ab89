// The capture commands and the once-a-second drop report, through the real
// command table.
#include "media/capture_commands.hpp"
#include "media/fakes.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace zx;

TEST(CaptureCommands, AnswerFromTheEngineAndTheAudioHost) {
  test::TestApp t;
  auto st = t.app().state<SharedCaptureState>();
  st->set_platform(MediaPlatform{});
  EXPECT_EQ(t.call("list_capture_targets").value.dump(), "[]");
  EXPECT_EQ(t.call("screen_capture_permission").value, false);
  EXPECT_EQ(t.call("list_audio_input_devices", {{"targetRate", 48000}}).value.dump(), "[]");

  auto engine = std::make_shared<test::FakeEngine>();
  engine->targets = {{CaptureSource::Kind::Display, 7, "DUMMY0", 7}, {CaptureSource::Kind::Window, 42, "Receiver", 42}};
  auto host = std::make_shared<test::FakeHost>();
  host->devices = {std::make_shared<test::FakeDevice>("Mic", AudioStreamConfig{2, 48000, SampleFormat::I16})};
  st->set_platform(MediaPlatform{engine, host, nullptr, nullptr});
  EXPECT_EQ(t.call("list_capture_targets").value.dump(),
            R"([{"kind":"display","id":7,"title":"DUMMY0"},{"kind":"window","id":42,"title":"Receiver"}])");
  EXPECT_EQ(t.call("screen_capture_permission").value, true);
  EXPECT_EQ(t.call("request_screen_capture_permission").value, true);
  EXPECT_EQ(t.call("list_audio_input_devices", {{"targetRate", 48000}}).value.dump(),
            R"([{"name":"Mic","supports_required_rate":true}])");
  EXPECT_FALSE(t.call("list_audio_input_devices").ok);  // targetRate is required
}

TEST(MainlineHealth, ReportsEachDropOnceEverySecond) {
  test::TestApp t;
  auto health = t.app().state<MainlineHealthState>();
  std::mutex mu;
  std::vector<json> reports;
  t.app().add_event_sink([&](const std::string& event, const json& payload) {
    if (event != "mainline-health") return;
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(payload);
  });
  health->rec_drops->fetch_add(3);
  health->rtmp_drops->fetch_add(2);
  health->rtmp_audio_drop_ms->fetch_add(250);
  auto timer = start_mainline_health_task(t.app());
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return reports.size();
  };
  ASSERT_TRUE(test::eventually([&] { return count() >= 2; }, std::chrono::seconds(5)));
  timer->stop();
  std::lock_guard<std::mutex> lock(mu);
  // Nothing records or streams: no pictures counted, the air is not judged.
  const char* air = R"("rec_pictures_1s":null,"rtmp_pictures_1s":null,"receiver_moving":false,"air_slow":false,"air_pictures_1s":null)";
  EXPECT_EQ(reports[0].dump(), std::string(R"({"rec_drops_1s":3,"rtmp_drops_1s":2,"total_drops_1s":5,"rec_audio_dropped_ms_1s":0,"rtmp_audio_dropped_ms_1s":250,)") + air + "}");
  EXPECT_EQ(reports[1].dump(), std::string(R"({"rec_drops_1s":0,"rtmp_drops_1s":0,"total_drops_1s":0,"rec_audio_dropped_ms_1s":0,"rtmp_audio_dropped_ms_1s":0,)") + air + "}");
}

// The air is slow when the receiver's stage moved through the whole second
// and a running output got fewer than 20 distinct pictures of it; a still
// stage, a stage that only started to move, or outputs that keep up are
// normal.
TEST(MainlineHealth, AirIsSlowWhenAMovingStageReachesARunningOutputAsFewPictures) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool recording, streaming;
    std::uint64_t rec, rtmp;    // distinct pictures counted in the second
    std::optional<int> moving;  // since how many ms before the report; none: still
    bool slow;
    json fewest;
  };
  const Case cases[] = {
      {"moving, both keep up", true, true, 29, 27, 5000, false, 27},
      {"moving, the stream slow", true, true, 29, 2, 5000, true, 2},
      {"moving, the recording at the limit", true, false, 20, 0, 5000, false, 20},
      {"moving, the recording just under it", true, false, 19, 0, 5000, true, 19},
      {"moving, nothing at all reaches the stream", false, true, 0, 0, 1000, true, 0},
      {"still stage, no pictures", true, true, 0, 0, std::nullopt, false, 0},
      {"moving only since half a second", true, false, 10, 0, 500, false, 10},
      {"moving, nothing runs", false, false, 3, 3, 5000, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainlineHealthState st;
    const auto now = std::chrono::steady_clock::now();
    if (c.moving) st.receiver_moves(true, now - milliseconds(*c.moving));
    st.rec_pictures->store(c.rec);
    st.rtmp_pictures->store(c.rtmp);
    const json p = take_mainline_health(st, AirOutputs{c.recording, c.streaming}, now);
    EXPECT_EQ(p["air_slow"], c.slow);
    EXPECT_EQ(p["air_pictures_1s"], c.fewest);
    EXPECT_EQ(p["receiver_moving"], c.moving.has_value());
    EXPECT_EQ(p["rec_pictures_1s"], c.recording ? json(c.rec) : json(nullptr));
    EXPECT_EQ(st.rec_pictures->load(), 0u);  // taken
  }
}

// The filmed receiver's word reaches the report; the second receiver's
// does not, and a later word of the first moves the start of its motion
// only when it stopped in between.
TEST(MainlineHealth, TheFilmedReceiverTellsWhenItsStageMoves) {
  test::TestApp t;
  auto health = t.app().state<MainlineHealthState>();
  auto timer = start_mainline_health_task(t.app());
  t.app().emit("receiver-motion", {{"output", 2}, {"moving", true}});
  EXPECT_EQ(health->moving_since.load(), MainlineHealthState::kStill);
  t.app().emit("receiver-motion", {{"output", 1}, {"moving", true}});
  const auto since = health->moving_since.load();
  EXPECT_NE(since, MainlineHealthState::kStill);
  t.app().emit("receiver-motion", {{"output", 1}, {"moving", true}});
  EXPECT_EQ(health->moving_since.load(), since);
  t.app().emit("receiver-motion", {{"output", 1}, {"moving", "yes"}});
  EXPECT_EQ(health->moving_since.load(), since);
  t.app().emit("receiver-motion", {{"output", 1}, {"moving", false}});
  EXPECT_EQ(health->moving_since.load(), MainlineHealthState::kStill);
  timer->stop();
}

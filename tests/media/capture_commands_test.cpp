// The capture commands and the once-a-second drop report, through the real
// command table.
#include "media/capture_commands.hpp"
#include "media/fakes.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(reports[0].dump(), R"({"rec_drops_1s":3,"rtmp_drops_1s":2,"total_drops_1s":5,"rec_audio_dropped_ms_1s":0,"rtmp_audio_dropped_ms_1s":250})");
  EXPECT_EQ(reports[1].dump(), R"({"rec_drops_1s":0,"rtmp_drops_1s":0,"total_drops_1s":0,"rec_audio_dropped_ms_1s":0,"rtmp_audio_dropped_ms_1s":0})");
}

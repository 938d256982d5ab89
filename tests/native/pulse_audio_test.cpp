// Audio input through the private PulseAudio daemon the test command starts.
// Each test loads a pipe source of its own, writes known samples into its
// FIFO and checks what arrives.
#include "media/audio.hpp"
#include "native/pulse_audio.hpp"
#include "native/pulse_test_source.hpp"

#include <gtest/gtest.h>

using namespace zx;
using namespace std::chrono_literals;
using zx::test::PipeSource;

namespace {

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zx::test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (PULSE_SERVER)";
  }
  native::PulseAudioHost host;
};

// Reads chunks until `frames` frames arrived (or the deadline passed).
std::vector<AudioChunk> read_frames(BoundedChannel<AudioChunk>& ch, std::size_t frames) {
  std::vector<AudioChunk> out;
  std::size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got < frames && std::chrono::steady_clock::now() < end) {
    auto c = ch.recv_for(100ms);
    if (!c) continue;
    got += c->samples.size() / c->channels;
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

TEST_F(PulseAudio, ListsTheSourcesWithTheRequiredRate) {
  PipeSource src("zx_list", 2);
  const auto list = collect_input_devices(&host, 48000);
  bool found = false;
  for (const auto& d : list) {
    if (d["name"] == src.description()) {
      found = true;
      EXPECT_EQ(d["supports_required_rate"], true);
    }
  }
  EXPECT_TRUE(found) << list.dump();
}

TEST_F(PulseAudio, NamedStereoSourceDeliversTheWrittenSamplesOnTheClock) {
  PipeSource src("zx_stereo", 2);
  auto clock = std::make_shared<SampleClock>();
  auto ch = make_channel<AudioChunk>(1024);
  auto stream = start_audio_capture(&host, clock, ch, src.description(), nullptr);
  ASSERT_TRUE(stream) << stream.error();

  // 4800 frames: left counts up, right counts down.
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 4800; ++i) {
    samples.push_back(static_cast<std::int16_t>(i));
    samples.push_back(static_cast<std::int16_t>(-i));
  }
  src.write(samples);
  const auto chunks = read_frames(*ch, 4800);
  std::vector<float> got;
  std::uint64_t expect_pts = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.frame, expect_pts);  // each chunk starts where the last ended
    expect_pts += c.samples.size() / 2;
    got.insert(got.end(), c.samples.begin(), c.samples.end());
  }
  ASSERT_GE(got.size(), 9600u);
  for (int i = 0; i < 4800; ++i) {
    ASSERT_FLOAT_EQ(got[2 * i], static_cast<float>(i) / 32768.0f) << i;
    ASSERT_FLOAT_EQ(got[2 * i + 1], static_cast<float>(-i) / 32768.0f) << i;
  }
  EXPECT_EQ(clock->frames.load(), expect_pts);
}

TEST_F(PulseAudio, MonoAndFourChannelSources) {
  {
    PipeSource mono("zx_mono", 1);
    auto clock = std::make_shared<SampleClock>();
    auto ch = make_channel<AudioChunk>(1024);
    auto stream = start_audio_capture(&host, clock, ch, mono.description(), nullptr);
    ASSERT_TRUE(stream) << stream.error();
    mono.write(std::vector<std::int16_t>(960, 16384));
    const auto chunks = read_frames(*ch, 960);
    ASSERT_FALSE(chunks.empty());
    // On both channels of the stereo path.
    EXPECT_EQ(chunks[0].channels, 2);
    EXPECT_FLOAT_EQ(chunks[0].samples[0], 0.5f);
    EXPECT_FLOAT_EQ(chunks[0].samples[1], 0.5f);
  }
  {
    PipeSource quad("zx_quad", 4);
    auto clock = std::make_shared<SampleClock>();
    auto ch = make_channel<AudioChunk>(1024);
    auto stream = start_audio_capture(&host, clock, ch, quad.description(), nullptr);
    ASSERT_TRUE(stream) << stream.error();
    std::vector<std::int16_t> s;
    for (int i = 0; i < 480; ++i) s.insert(s.end(), {1000, 2000, 3000, 4000});
    quad.write(s);
    const auto chunks = read_frames(*ch, 480);
    ASSERT_FALSE(chunks.empty());
    // Reduced to its first two channels before the stereo path.
    EXPECT_EQ(chunks[0].channels, 2);
    EXPECT_FLOAT_EQ(chunks[0].samples[0], 1000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(chunks[0].samples[1], 2000.0f / 32768.0f);
  }
}

// A source whose own samples are 24- or 32-bit integers is recorded: the
// server hands us float samples.
TEST_F(PulseAudio, IntegerSourcesOfMoreThan16BitsAreRecordedAsFloat) {
  PipeSource s32("zx_s32", 2, "s32le");
  auto clock = std::make_shared<SampleClock>();
  auto ch = make_channel<AudioChunk>(1024);
  auto stream = start_audio_capture(&host, clock, ch, s32.description(), nullptr);
  ASSERT_TRUE(stream) << stream.error();
  // 480 frames of +0.5 / -0.25 as 32-bit integers (as 16-bit pairs, little endian).
  std::vector<std::int16_t> raw;
  for (int i = 0; i < 480; ++i) raw.insert(raw.end(), {0, 0x4000, 0, static_cast<std::int16_t>(0xE000)});
  s32.write(raw);
  const auto chunks = read_frames(*ch, 480);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].channels, 2);
  EXPECT_NEAR(chunks[0].samples[0], 0.5f, 1e-4);
  EXPECT_NEAR(chunks[0].samples[1], -0.25f, 1e-4);
}

TEST_F(PulseAudio, UnknownNameOpensTheDefaultSource) {
  auto def = host.default_input_device();
  ASSERT_TRUE(def);
  auto clock = std::make_shared<SampleClock>();
  auto ch = make_channel<AudioChunk>(16);
  for (const char* name : {"No Such Device", "System Default Mic"}) {
    auto stream = start_audio_capture(&host, clock, ch, std::string(name), nullptr);
    EXPECT_TRUE(stream) << name << ": " << stream.error();
  }
}

// Choosing, opening and reading the audio input device.
#include "media/audio.hpp"
#include "media/fakes.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zx;
using zx::test::FakeDevice;
using zx::test::FakeHost;

namespace {

// Two input devices, the built-in one being the default. The USB device runs natively at 44100 Hz,
// but its range of 44100 to 96000 includes 48000, so it can be opened when named. The built-in
// device gets no ranges here, which stands for a device whose ranges cannot be read.
struct Host {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDevice> builtin =
      std::make_shared<FakeDevice>("Built-in Mic", AudioStreamConfig{1, 48000, SampleFormat::F32});
  std::shared_ptr<FakeDevice> usb =
      std::make_shared<FakeDevice>("USB Interface", AudioStreamConfig{4, 44100, SampleFormat::I16});
  Host() {
    host->devices = {usb, builtin};
    host->default_device = builtin;
    usb->ranges = std::vector<AudioRateRange>{{44100, 96000}};
  }
};

// Keeps the clock and the channel next to the stream that was opened with them. The stream starts
// out as an error, so a result that was not filled in cannot pass for an open one.
struct Opened {
  Expected<std::unique_ptr<AudioInputStream>> stream = Unexpected{"not opened"};
  std::shared_ptr<SampleClock> clock = std::make_shared<SampleClock>();
  ChannelPtr<AudioChunk> chunks = make_channel<AudioChunk>(16);
};

Opened open(Host& h, std::optional<std::string> name) {
  Opened o;
  o.stream = start_audio_capture(h.host.get(), o.clock, o.chunks, name, nullptr);
  return o;
}

}  // namespace

// Only an exact name selects the USB device. No name, an empty one, "default", different case and
// an unknown name all end at the built-in device without an error.
TEST(AudioInput, ChoosesTheDevice) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    bool expect_usb;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},      {"empty", std::string(""), false},
      {"default", std::string("default"), false},
      {"System Default Mic", std::string("System Default Mic"), false},
      {"named", std::string("USB Interface"), true},
      {"case differs", std::string("usb interface"), false},
      {"unknown name", std::string("Gone Device"), false},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so the stream counts below start from zero.
    Host h;
    auto o = open(h, c.name);
    ASSERT_TRUE(o.stream) << c.what << ": " << o.stream.error();
    EXPECT_EQ(h.usb->open_streams(), c.expect_usb ? 1 : 0) << c.what;
    EXPECT_EQ(h.builtin->open_streams(), c.expect_usb ? 0 : 1) << c.what;
  }
}

TEST(AudioInput, RateRulesAndFallbacks) {
  {  // a named device whose ranges miss 48000 falls back to the default device
    Host h;
    // The range ends at 44100, below the required 48000, so the USB device is passed over although
    // its name matches.
    h.usb->ranges = std::vector<AudioRateRange>{{8000, 44100}};
    auto o = open(h, std::string("USB Interface"));
    ASSERT_TRUE(o.stream);
    EXPECT_EQ(h.builtin->open_streams(), 1);
  }
  {  // the default device in the same situation fails with the rate text
    Host h;
    h.builtin->config.sample_rate = 44100;
    h.builtin->ranges = std::vector<AudioRateRange>{{44100, 44100}};
    auto o = open(h, std::nullopt);
    ASSERT_FALSE(o.stream);
    EXPECT_EQ(o.stream.error(), "Default audio input device 'Built-in Mic' does not support 48000Hz (native: 44100Hz)");
  }
  {  // unreadable ranges accept the rate
    Host h;
    h.builtin->config.sample_rate = 44100;
    auto o = open(h, std::nullopt);
    EXPECT_TRUE(o.stream);
    // The stream is requested at 48000 although the device's own configuration says 44100.
    EXPECT_EQ(h.builtin->opened_with->sample_rate, 48000u);
  }
  {  // a named device that cannot be opened falls back; the default's failure is reported
    Host h;
    h.usb->build_fails = true;
    EXPECT_TRUE(open(h, std::string("USB Interface")).stream);
    // Now both devices refuse to open, so the fallback has nowhere left to go and the caller gets
    // the error.
    h.builtin->build_fails = true;
    auto o = open(h, std::string("USB Interface"));
    ASSERT_FALSE(o.stream);
    EXPECT_EQ(o.stream.error(), "device busy");
  }
  {
    Host h;
    h.builtin->config.format = SampleFormat::I32;
    auto o = open(h, std::nullopt);
    ASSERT_FALSE(o.stream);
    EXPECT_EQ(o.stream.error(), "Unsupported sample format: I32");
  }
  {
    Host h;
    h.host->default_device = nullptr;
    EXPECT_EQ(open(h, std::nullopt).stream.error(), "Default audio input device not found");
    // An unknown name leads to the default device, so with none present it gives the same error as
    // no name at all.
    EXPECT_EQ(open(h, std::string("Gone")).stream.error(), "Default audio input device not found");
  }
}

// Integer samples are scaled by 32768: unsigned ones are centred first, so 32768 gives 0, 0 gives
// -1 and 65535 gives 32767/32768, while the signed 16384 gives 0.5. The clock counts frames, not
// samples: four samples on two channels are 2 frames, so the second chunk starts at frame 2, and
// its three mono samples bring the clock to 5.
TEST(AudioInput, ConvertsSamplesAndAdvancesTheClockOnce) {
  SampleClock clock;
  auto ch = make_channel<AudioChunk>(8);
  const std::vector<std::uint16_t> u16 = {32768, 0, 65535, 32768};
  audio_input_callback(AudioData{SampleFormat::U16, u16.data(), u16.size()}, 2, clock, *ch, nullptr);
  const std::vector<std::int16_t> i16 = {-32768, 16384, 0};
  audio_input_callback(AudioData{SampleFormat::I16, i16.data(), i16.size()}, 1, clock, *ch, nullptr);

  auto a = ch->try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->frame, 0u);
  EXPECT_EQ(a->channels, 2);
  ASSERT_EQ(a->samples.size(), 4u);
  EXPECT_FLOAT_EQ(a->samples[0], 0.0f);
  EXPECT_FLOAT_EQ(a->samples[1], -1.0f);
  EXPECT_FLOAT_EQ(a->samples[2], 32767.0f / 32768.0f);
  // A mono device: each sample on both channels.
  auto b = ch->try_recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frame, 2u);
  EXPECT_EQ(b->channels, 2);
  EXPECT_EQ(b->samples, (std::vector<float>{-1.0f, -1.0f, 0.5f, 0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(clock.frames.load(), 5u);
}

TEST(AudioInput, MoreThanTwoChannelsReachTheStereoPathAsTheFirstTwo) {
  SampleClock clock;
  auto ch = make_channel<AudioChunk>(8);
  // Two frames of a 4-channel interface.
  const std::vector<float> quad = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  audio_input_callback(AudioData{SampleFormat::F32, quad.data(), quad.size()}, 4, clock, *ch, nullptr);
  auto c = ch->try_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channels, 2);
  // Samples 0 and 1 of each group of four are kept and the other two are left out, not mixed in.
  // Eight samples on four channels are therefore two frames, which is also what the clock shows.
  EXPECT_EQ(c->samples, (std::vector<float>{0.1f, 0.2f, 0.5f, 0.6f}));
  EXPECT_EQ(clock.frames.load(), 2u);
}

// NaN and infinity are replaced one sample at a time: the valid 0.5 and -0.5 beside them in the
// same frames stay as they are.
TEST(AudioInput, DeviceSamplesThatAreNoNumberBecomeSilence) {
  SampleClock clock;
  auto ch = make_channel<AudioChunk>(8);
  const std::vector<float> in = {std::numeric_limits<float>::quiet_NaN(), 0.5f,
                                 -std::numeric_limits<float>::infinity(), -0.5f};
  audio_input_callback(AudioData{SampleFormat::F32, in.data(), in.size()}, 2, clock, *ch, nullptr);
  auto c = ch->try_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples, (std::vector<float>{0.0f, 0.5f, 0.0f, -0.5f}));
}

TEST(AudioInput, MediaAudioKeepsItsTwoChannelsOnAMonoDevice) {
  SampleClock clock;
  auto ch = make_channel<AudioChunk>(8);
  MediaAudioMixer mixer(48000, 2, std::make_shared<std::atomic<bool>>(false));
  // Left and right in opposite phase: folded into one channel they would cancel.
  mixer.push(std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f});
  // Two mono samples ask for two frames, which matches the four stereo samples pushed above. The
  // input is not silent, so any of it left in the output would show in the exact comparison below.
  const std::vector<std::int16_t> mono = {1000, 1000};
  audio_input_callback(AudioData{SampleFormat::I16, mono.data(), mono.size()}, 1, clock, *ch, &mixer);
  auto c = ch->try_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channels, 2);
  EXPECT_EQ(c->samples, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
}

TEST(AudioInput, MixesMediaAudioAndDropsWhenTheChannelIsFull) {
  SampleClock clock;
  // Room for a single chunk: nobody reads between the two callbacks, so the second one finds the
  // channel full.
  auto ch = make_channel<AudioChunk>(1);
  MediaAudioMixer mixer(48000, 2, std::make_shared<std::atomic<bool>>(false));
  mixer.push(std::vector<float>{0.5f, 0.5f});
  const std::vector<float> in = {0.9f, 0.9f};
  audio_input_callback(AudioData{SampleFormat::F32, in.data(), in.size()}, 2, clock, *ch, &mixer);
  audio_input_callback(AudioData{SampleFormat::F32, in.data(), in.size()}, 2, clock, *ch, &mixer);
  EXPECT_EQ(ch->size(), 1u);               // the second chunk was dropped
  // Because the clock moves on even for a dropped chunk, the next one delivered would start at
  // frame 2 instead of 1, and its reader can tell that a frame is missing.
  EXPECT_EQ(clock.frames.load(), 2u);      // but the clock counted it
  EXPECT_EQ(ch->try_recv()->samples[0], 0.5f);  // media replaces the input
}

// The list keeps the host's order and leaves out a device without a name. The rate flag depends on
// the ranges, not on the native rate: the USB device counts as supported at a native 44100, and
// "Mystery", with no readable ranges, does too, just as opening such a device accepts the rate.
TEST(AudioInput, ListsDevicesWithTheRequiredRate) {
  Host h;
  auto odd = std::make_shared<FakeDevice>("Old Interface", AudioStreamConfig{2, 44100, SampleFormat::I16});
  odd->ranges = std::vector<AudioRateRange>{{44100, 44100}};
  auto unnamed = std::make_shared<FakeDevice>("", AudioStreamConfig{2, 48000, SampleFormat::I16});
  // The constructor takes a name, so it is removed afterwards to get a device that reports none.
  unnamed->device_name.reset();
  auto unreadable = std::make_shared<FakeDevice>("Mystery", AudioStreamConfig{2, 22050, SampleFormat::I16});
  h.host->devices = {h.usb, h.builtin, odd, unnamed, unreadable};
  const auto list = collect_input_devices(h.host.get(), 48000);
  EXPECT_EQ(list.dump(),
            R"([{"name":"USB Interface","supports_required_rate":true},)"
            R"({"name":"Built-in Mic","supports_required_rate":true},)"
            R"({"name":"Old Interface","supports_required_rate":false},)"
            R"({"name":"Mystery","supports_required_rate":true}])");
  // A failed listing and a null host both give an empty array, so a caller cannot tell them from a
  // machine without input devices.
  h.host->list_fails = true;
  EXPECT_EQ(collect_input_devices(h.host.get(), 48000).dump(), "[]");
  EXPECT_EQ(collect_input_devices(nullptr, 48000).dump(), "[]");
}

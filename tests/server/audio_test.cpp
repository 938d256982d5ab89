// Media-audio upload packets, the newest-connection rule on /audio-mix, and
// the /camera/audio relay, over real WebSocket connections.
#include "server/audio_packet.hpp"
#include "server/clients.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace zx;
using namespace zx::test;

namespace {

// Builds the wire form: the marker byte, the rate as four little-endian bytes, the channel count,
// then each sample as a little-endian 32-bit float. A rate of 48000 (0xBB80) becomes 80 BB 00 00.
// The marker can be overridden to make a packet that the parser must refuse.
std::vector<std::uint8_t> packet(std::uint32_t rate, std::uint8_t channels, const std::vector<float>& samples,
                                 std::uint8_t marker = 0xAA) {
  std::vector<std::uint8_t> p = {marker,
                                 static_cast<std::uint8_t>(rate),
                                 static_cast<std::uint8_t>(rate >> 8),
                                 static_cast<std::uint8_t>(rate >> 16),
                                 static_cast<std::uint8_t>(rate >> 24),
                                 channels};
  for (float f : samples) {
    std::uint32_t u;
    // Copies the float's bits into an integer, so that the shifts below give the same byte order
    // on any host.
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  return p;
}

// Swaps the mixer in under the slot's mutex because the server is already running by then. The
// returned pointer shares ownership, so a test can watch queued() while the server pushes.
std::shared_ptr<MediaAudioMixer> install_mixer(ServerHandles& h, std::uint32_t rate = 48000, std::uint16_t ch = 2) {
  auto m = std::make_shared<MediaAudioMixer>(rate, ch);
  std::lock_guard<std::mutex> lock(h.mixer_slot->mu);
  h.mixer_slot->mixer = m;
  return m;
}

}  // namespace

TEST(AudioPacket, Validation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::size_t samples;
  };
  std::vector<std::uint8_t> stereo512 = packet(48000, 2, std::vector<float>(1024, 0.25f));
  // 6 header bytes plus 1024 samples of 4 bytes each.
  ASSERT_EQ(stereo512.size(), 4102u);
  // One byte after the header is not a whole 4-byte sample, so the packet must be refused, not cut
  // down to its header.
  auto seven = packet(48000, 2, {});
  seven.push_back(1);
  const Case cases[] = {
      {packet(48000, 2, {}), true, 0},                     // 6 bytes: accepted, nothing to push
      {seven, false, 0},                                   // 7 bytes
      {packet(48000, 2, {1.0f}, 0xAB), false, 0},          // another marker
      {{0xAA, 0x80, 0xBB, 0x00, 0x00}, false, 0},          // shorter than the header
      {{}, false, 0},
      {stereo512, true, 1024},
      {packet(44100, 1, {1.0f, -1.0f, 0.5f}), true, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto p = parse_audio_mix_packet(cases[i].bytes);
    EXPECT_EQ(p.has_value(), cases[i].ok) << i;
    if (p) { EXPECT_EQ(p->samples.size(), cases[i].samples) << i; }
  }
  auto p = parse_audio_mix_packet(packet(44100, 1, {1.0f, -1.0f, 0.5f}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sample_rate, 44100u);
  EXPECT_EQ(p->channels, 1);
  EXPECT_EQ(p->samples, (std::vector<float>{1.0f, -1.0f, 0.5f}));
}

// Goes through an empty slot, a wrong rate and a wrong channel count before the matching mixer, so
// each refusal has a single cause.
TEST(AudioPacket, PushedOnlyIntoAMixerOfTheSameFormat) {
  AudioMixerState state;
  auto& slot = *state.slot;
  const auto pkt = *parse_audio_mix_packet(packet(48000, 2, {0.1f, 0.2f}));
  EXPECT_FALSE(push_audio_mix_packet(slot, pkt));  // no mixer yet
  slot.mixer = std::make_shared<MediaAudioMixer>(44100, 2);
  EXPECT_FALSE(push_audio_mix_packet(slot, pkt));
  slot.mixer = std::make_shared<MediaAudioMixer>(48000, 1);
  EXPECT_FALSE(push_audio_mix_packet(slot, pkt));
  slot.mixer = std::make_shared<MediaAudioMixer>(48000, 2);
  EXPECT_TRUE(push_audio_mix_packet(slot, pkt));
  // queued() counts single samples, not stereo frames: one left and one right value make 2.
  EXPECT_EQ(slot.mixer->queued(), 2u);
}

TEST(AudioMixRoute, OnlyTheNewestConnectionFeedsTheMixer) {
  ServerFixture f;
  auto mixer = install_mixer(f.h());
  const auto four = packet(48000, 2, {0.1f, 0.2f, 0.3f, 0.4f});

  WsClient first;
  ASSERT_EQ(first.open(f.port(), "/audio-mix"), 101);
  ASSERT_TRUE(first.send_binary(four));
  ASSERT_TRUE(first.send_text("ignored"));
  ASSERT_TRUE(first.send_binary(packet(44100, 2, {1, 2})));  // wrong rate
  ASSERT_TRUE(first.send_binary(packet(48000, 1, {1, 2})));  // wrong channel count
  ASSERT_TRUE(first.send_binary({0xAA, 0x80, 0xBB, 0, 0, 2, 9}));  // 7 bytes
  ASSERT_TRUE(first.send_binary(packet(48000, 2, {})));      // accepted, nothing pushed

  // The first packet reaches the mixer while the first connection is the newest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mixer->queued() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // A send returns once the bytes are written, not once the server has handled them, hence the
  // polling above. The packets sent after the first may still be unread here; the check after
  // first.close() covers them.
  ASSERT_EQ(mixer->queued(), 4u);

  WsClient second;
  // The test relies on the server having made this connection the newest by the time the handshake
  // is answered; otherwise the stale packet below could still be pushed.
  ASSERT_EQ(second.open(f.port(), "/audio-mix"), 101);
  // From here on the first connection is stale, even while it keeps sending.
  ASSERT_TRUE(first.send_binary(four));
  ASSERT_TRUE(first.close());  // the server has read everything the first sent
  EXPECT_EQ(mixer->queued(), 4u);  // neither the stale packet nor the malformed ones were pushed

  ASSERT_TRUE(second.send_binary(packet(48000, 2, {0.5f, 0.5f})));
  ASSERT_TRUE(second.close());
  // The 4 samples from before plus 2 new ones. The first connection has closed in the meantime, so
  // this also shows that a stale connection's end does not take the newest one's place.
  EXPECT_EQ(mixer->queued(), 6u);
}

TEST(AudioMixRoute, AnIdleUploadIsClosed) {
  ServerOptions opt;
  opt.audio_idle = std::chrono::milliseconds(300);
  ServerFixture f(opt);
  WsClient c;
  ASSERT_EQ(c.open(f.port(), "/audio-mix"), 101);
  EXPECT_FALSE(c.read());  // ends (the server closes it) well before the 10 s read limit
  // These two codes are what the client's own receive time-out yields, so ruling them out shows
  // that the server ended the connection.
  EXPECT_NE(c.last_error(), boost::asio::error::would_block);
  EXPECT_NE(c.last_error(), boost::asio::error::try_again);
}

TEST(CameraAudioRoute, PacketsReachEveryListenerIncludingTheSenderInOrder) {
  ServerFixture f;
  WsClient a, b;
  ASSERT_EQ(a.open(f.port(), "/camera/audio"), 101);
  // Both listeners are connected before the first packet goes out, since each is expected to
  // receive all 20.
  ASSERT_EQ(b.open(f.port(), "/camera/audio"), 101);
  ASSERT_TRUE(a.send_text("text is ignored"));
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 20; ++i) {
    // The first sample carries the packet's index, and its parity tells the sender: even from a,
    // odd from b.
    sent.push_back(packet(48000, 2, {static_cast<float>(i), 1.0f}));
    ASSERT_TRUE((i % 2 ? b : a).send_binary(sent.back()));
  }
  // Packets of one sender keep their order for every listener.
  for (WsClient* c : {&a, &b}) {
    // The two senders may interleave in any way, so the packets are split by sender and only the
    // order within each half is checked.
    std::vector<std::string> from_a, from_b;
    for (int i = 0; i < 20; ++i) {
      bool binary = false;
      auto m = c->read(&binary);
      ASSERT_TRUE(m);
      EXPECT_TRUE(binary);
      auto p = parse_audio_mix_packet(std::vector<std::uint8_t>(m->begin(), m->end()));
      ASSERT_TRUE(p);
      (static_cast<int>(p->samples[0]) % 2 ? from_b : from_a).push_back(*m);
    }
    // 20 packets were read, so 10 from a leaves 10 from b, and the indexing below stays in range
    // for both. For i = 3 the pair compared is sent[6] and sent[7].
    ASSERT_EQ(from_a.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(from_a[i], std::string(sent[2 * i].begin(), sent[2 * i].end()));
      EXPECT_EQ(from_b[i], std::string(sent[2 * i + 1].begin(), sent[2 * i + 1].end()));
    }
  }
}

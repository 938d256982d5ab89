// NDI send: the output-1 receiver picture with its transparency and the
// program audio, as one NDI source "Zemlox-QTV".
//
// Three named threads per sender, owned by ndi::Sender and joined once they
// have ended after its stop (media/capture_output.hpp):
//   "ndi-send-alpha-fwd"  transparent pictures -> send channel (never waits)
//   "ndi-send-bridge"     shared-capture audio -> send channel (never waits; drops counted)
//   "ndi-send"            owns the runtime's sender; the only caller of its send functions
// The send channel holds at most 128 items; the send thread sends every audio
// item and only the newest of the pictures waiting.
#pragma once

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "core/command.hpp"
#include "core/outputs.hpp"
#include "media/alpha_feed.hpp"
#include "media/frames.hpp"
#include "ndi/runtime.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <variant>

namespace zx {
class App;
struct NdiState;
}  // namespace zx

namespace zx::ndi {

inline constexpr const char* kSourceName = "Zemlox-QTV";
inline constexpr std::size_t kSendChannelCapacity = 128;
// The rate pictures are captured at, and passed to receivers of the source.
inline constexpr double kSendFps = 30.0;

using SendItem = std::variant<AlphaFramePtr, AudioChunkPtr>;
using SendChannel = BoundedChannel<SendItem>;
using Emit = std::function<void(const std::string& event, const json& payload)>;

struct FrameRate {
  int n = 0;
  int d = 1;
};
// The exact rational of a frame rate: whole rates as n*1000/1000, the NTSC
// rates as n*1000/1001 (29.97 -> 30000/1001).
FrameRate exact_frame_rate(double fps);

// The video record of a BGRA picture of `width` x `height` at `bytes`
// (stride 4 x width, picture aspect width / height, progressive).
VideoFrameV2 video_record(const std::uint8_t* bytes, int width, int height, double fps = kSendFps);
// The audio record of a chunk (whole frames only).
AudioFrameInterleaved32f audio_record(const AudioChunk& chunk);

// A black, fully transparent picture, sent synchronously; nothing for an
// empty size.
void send_blank_frame(const Runtime& rt, SendHandle sender, int width, int height);

// The body of thread "ndi-send": creates the sender (retrying every 2 s on
// `clock` while not stopped), sends until stopped or the channel is closed
// and drained, then a blank picture of the last size (only after a picture),
// 150 ms, destroy.
void run_send(const Runtime& rt, SendChannel& channel, const std::atomic<bool>& stop, Clock& clock);

// The running sender: its threads and what it holds of the captures.
class Sender;

// The answer of a stop whose sender's threads have not ended within the
// stop's bound: they end by themselves.
inline constexpr const char* kSendStillEnding = "NDI send is still ending: the sender closes in the background.";

// The command bodies and the functions quit uses.
CommandResult start_send(App& app);
// Stops the running sender, if any (a start under way first comes up), and
// answers once its threads have ended: null, or kSendStillEnding.
CommandResult stop_send_internal(App& app);
bool is_send_active(const NdiState& state);
// The sender's entry in the application's live outputs: quit stops it with
// `stop` and then waits for a sender still ending (here, where the sender's
// type is whole).
LiveOutput send_live_output(App& app, std::function<void()> stop);

}  // namespace zx::ndi

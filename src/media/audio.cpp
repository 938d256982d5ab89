/*
 * Opens an audio input at the clock's rate, turns each device buffer into a stereo float chunk for
 * a bounded channel, and lists the input devices as JSON. start_audio_capture settles device, rate
 * and format, then gives the stream a callback that shares ownership of clock, channel and mixer.
 * From then on audio_input_callback does the work for each buffer: advance the clock, convert,
 * mix, send. Chunk positions therefore come from the shared clock, not from the device.
 */
#include "media/audio.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zx {

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {

// Keep in step with the switch in audio_input_callback: a format let through here without a case
// there would advance the clock and send nothing.
bool accepted_format(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

bool is_default_name(const std::optional<std::string>& name) {
  return !name || name->empty() || *name == "System Default Mic" || *name == "default";
}

// True when `rate` is the default rate, or a supported range holds it, or
// the ranges cannot be read.
bool rate_supported(AudioDevice& dev, std::uint32_t default_rate, std::uint32_t rate) {
  if (default_rate == rate) return true;
  auto ranges = dev.supported_input_ranges();
  // An unreadable list is not a refusal; building the stream then gives the verdict.
  if (!ranges) return true;
  for (const auto& r : *ranges) {
    if (r.min_rate <= rate && rate <= r.max_rate) return true;
  }
  return false;
}

// Maps to -1.0 up to just below 1.0: -32768 gives -1.0, 16384 gives 0.5.
inline float to_float(const std::int16_t* p, std::size_t i) { return static_cast<float>(p[i]) / 32768.0f; }
// Unsigned samples rest at 32768, which becomes 0.0; 0 gives -1.0 and 49152 gives 0.5.
inline float to_float(const std::uint16_t* p, std::size_t i) {
  return (static_cast<float>(p[i]) - 32768.0f) / 32768.0f;
}
// A device sample that is no number (NaN, infinity) is silence.
inline float to_float(const float* p, std::size_t i) { return std::isfinite(p[i]) ? p[i] : 0.0f; }

// Converts `frames` frames of `in_ch` channels to `out_ch`: the first
// `out_ch` channels, a single channel spread over all of them.
template <typename S>
void convert(const S* src, std::size_t frames, std::size_t in_ch, std::size_t out_ch, float* dst) {
  if (in_ch == out_ch) {
    const std::size_t n = frames * in_ch;
    for (std::size_t i = 0; i < n; ++i) dst[i] = to_float(src, i);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    // in_ch must be at least 1, as in_ch - 1 is unsigned; the callback returns early on zero
    // channels. Mono reads the same sample for both outputs, while with six channels frame 2 reads
    // samples 12 and 13.
    for (std::size_t c = 0; c < out_ch; ++c) dst[f * out_ch + c] = to_float(src, f * in_ch + std::min(c, in_ch - 1));
  }
}

}  // namespace

void audio_input_callback(const AudioData& data, std::uint16_t channels, SampleClock& clock,
                          BoundedChannel<AudioChunk>& sender, MediaAudioMixer* mixer) {
  if (channels == 0) return;
  // data.samples counts all channels together, and the division drops a trailing partial frame:
  // 1025 stereo samples make 512 frames.
  const std::size_t frames = data.samples / channels;
  // One atomic step: the count before is this chunk's first frame.
  const std::uint64_t pts = clock.advance(frames);
  // The program sound is stereo whatever the device: a device with more
  // than two channels reaches it as its first two, a mono device on both.
  // The media audio mixed in below keeps its own two channels (folded into
  // one, a stereo clip would lose level and its channels would cancel).
  constexpr std::uint16_t out_ch = 2;

  AudioChunk chunk;
  chunk.samples.resize(frames * out_ch);
  switch (data.format) {
    case SampleFormat::I16:
      convert(static_cast<const std::int16_t*>(data.data), frames, channels, out_ch, chunk.samples.data());
      break;
    case SampleFormat::U16:
      convert(static_cast<const std::uint16_t*>(data.data), frames, channels, out_ch, chunk.samples.data());
      break;
    case SampleFormat::F32:
      convert(static_cast<const float*>(data.data), frames, channels, out_ch, chunk.samples.data());
      break;
    default:
      return;
  }
  if (mixer) mixer->mix_into(chunk.samples, out_ch);
  chunk.frame = pts;
  chunk.sample_rate = clock.rate.load(std::memory_order_relaxed);
  chunk.channels = out_ch;
  // A full channel loses this chunk rather than holding up the audio callback. The clock has
  // already counted it, so the next chunk's frame shows the gap.
  sender.try_send(std::move(chunk));
}

Expected<std::unique_ptr<AudioInputStream>> start_audio_capture(AudioHost* host, std::shared_ptr<SampleClock> clock,
                                                                ChannelPtr<AudioChunk> audio_sender,
                                                                const std::optional<std::string>& device_name,
                                                                std::shared_ptr<MediaAudioMixer> mixer) {
  if (!host) return Unexpected{"Default audio input device not found"};
  const std::uint32_t rate = clock->rate.load();
  std::optional<std::string> wanted = device_name;

  // At most two rounds: the named device, then the direct default.
  for (int round = 0; round < 2; ++round) {
    // Resetting wanted makes this true in the second round, where a failure returns its error
    // instead of trying again.
    const bool direct_default = is_default_name(wanted);
    std::shared_ptr<AudioDevice> dev;
    if (direct_default) {
      dev = host->default_input_device();
      if (!dev) return Unexpected{"Default audio input device not found"};
    } else {
      auto devices = host->input_devices();
      if (!devices) return Unexpected{devices.error()};
      for (const auto& d : *devices) {
        const auto n = d->name();
        if (n && *n == *wanted) {
          dev = d;
          break;
        }
      }
      // A name that is not listed also ends up on the default device, but direct_default stays
      // false, so a rate or build failure still earns the second round.
      if (!dev) dev = host->default_input_device();
      if (!dev) return Unexpected{"Default audio input device not found"};
    }

    auto config = dev->default_input_config();
    if (!config) return Unexpected{config.error()};
    // Nothing here resamples, so the device itself must run at the clock's rate. With a clock at
    // 48000, a device whose default is 44100 passes if one of its ranges holds 48000.
    if (!rate_supported(*dev, config->sample_rate, rate)) {
      if (direct_default) {
        return Unexpected{"Default audio input device '" + dev->name().value_or("") + "' does not support " +
                          std::to_string(rate) + "Hz (native: " + std::to_string(config->sample_rate) + "Hz)"};
      }
      wanted.reset();
      continue;
    }
    // Unlike a rate or build failure, an unsupported format ends the attempt at once, even for a
    // named device.
    if (!accepted_format(config->format)) {
      return Unexpected{std::string("Unsupported sample format: ") + sample_format_name(config->format)};
    }

    AudioStreamConfig sc;
    sc.channels = config->channels;
    sc.sample_rate = rate;
    sc.format = config->format;
    const std::uint16_t channels = sc.channels;
    // channels is the device's own count, needed to split its buffers into frames; the chunks sent
    // on are stereo regardless.
    auto on_data = [clock, audio_sender, mixer, channels](const AudioData& d) {
      audio_input_callback(d, channels, *clock, *audio_sender, mixer.get());
    };
    auto on_error = [](const std::string& e) { log_line("[AudioCapture]", "Error: " + e); };
    auto stream = dev->build_input_stream(sc, on_data, on_error);
    if (!stream) {
      if (direct_default) return Unexpected{stream.error()};
      wanted.reset();
      continue;
    }
    // A stream that builds but will not start is reported directly, with no fall back to the
    // default device.
    if (auto played = (*stream)->play(); !played.ok()) return Unexpected{played.error()};
    return std::move(*stream);
  }
  return Unexpected{"Default audio input device not found"};
}

// Reports no errors: a missing host or an unreadable device list gives an empty array.
nlohmann::ordered_json collect_input_devices(AudioHost* host, std::uint32_t target_rate) {
  auto out = nlohmann::ordered_json::array();
  if (!host) return out;
  auto devices = host->input_devices();
  if (!devices) return out;
  for (const auto& d : *devices) {
    const auto name = d->name();
    // start_audio_capture finds devices by name, so one without a name could not be chosen.
    if (!name) continue;
    bool supported = true;
    auto config = d->default_input_config();
    // Ranges are consulted only when the default rate is unknown or different, and only ranges
    // that were read can turn the answer to false. For a target of 48000 and a default of 44100, a
    // single range of 8000 to 44100 gives false.
    if (!config || config->sample_rate != target_rate) {
      auto ranges = d->supported_input_ranges();
      if (ranges) {
        supported = false;
        for (const auto& r : *ranges) {
          if (r.min_rate <= target_rate && target_rate <= r.max_rate) supported = true;
        }
      }
    }
    nlohmann::ordered_json e;
    e["name"] = *name;
    e["supports_required_rate"] = supported;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zx

// The audio-device library as the core sees it: the host's input devices,
// their default configuration and supported rates, and capture streams. The
// platform layer implements it (native/ over PulseAudio); tests may hand in
// their own.
#pragma once

#include "common/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat f);

struct AudioStreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

struct AudioRateRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

// One device buffer: `samples` values of `format`, interleaved.
struct AudioData {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

// A playing capture stream; releasing it stops the device.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // The error is the library's text.
  virtual Expected<void> play() = 0;
};

using AudioDataCallback = std::function<void(const AudioData&)>;
using AudioErrorCallback = std::function<void(const std::string&)>;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // nullopt when the name cannot be read.
  virtual std::optional<std::string> name() const = 0;
  virtual Expected<AudioStreamConfig> default_input_config() = 0;
  virtual Expected<std::vector<AudioRateRange>> supported_input_ranges() = 0;
  // Callbacks run on the library's own thread.
  virtual Expected<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioStreamConfig& config,
                                                                        AudioDataCallback data,
                                                                        AudioErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Input devices in the host's order.
  virtual Expected<std::vector<std::shared_ptr<AudioDevice>>> input_devices() = 0;
  // The system's default input device; null when there is none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
};

}  // namespace zx

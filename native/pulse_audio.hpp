// The audio host over PulseAudio: input devices are the server's sources
// (a sink's monitor serves as a loopback device), named by their
// description; the server resamples, so every source accepts any rate.
#pragma once

#include "media/audio_host.hpp"

#include <memory>
#include <string>

namespace zx::native {

class PulseAudioHost : public AudioHost {
 public:
  // Connects to the server named by PULSE_SERVER (or the user's default)
  // on first use, and again after the connection was lost.
  explicit PulseAudioHost(std::string client_name = "zemlox");
  ~PulseAudioHost() override;

  Expected<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;

  struct Core;

 private:
  Expected<std::shared_ptr<Core>> core();

  std::string client_name_;
  std::shared_ptr<Core> core_;
};

}  // namespace zx::native

// zemlox: the process entry. The desktop shell by default; --headless runs
// the core without windows.
#include "capture_engine/engine.hpp"
#include "capture_engine/receiver_x11.hpp"
#include "app/run.hpp"
#include "media/platform.hpp"
#include "native/pulse_audio.hpp"
#include "native/shell.hpp"

#include <memory>

int main(int argc, char** argv) {
  // The platform layers of the media code: X11 capture, PulseAudio input and
  // the receiver window found by its title.
  zx::MediaPlatform media;
  media.engine = std::make_shared<caplet::XcbCaptureEngine>();
  media.audio = std::make_shared<zx::native::PulseAudioHost>();
  media.receiver = std::make_shared<caplet::X11ReceiverHost>();
  zx::set_default_media_platform(std::move(media));
  auto shell = zx::native::make_gtk_shell();
  return zx::run(argc, argv, shell.get());
}

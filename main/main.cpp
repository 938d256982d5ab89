// zemlox: the process entry, the one place where the platform layers
// (native/, capture_engine/) are handed to the core. The desktop shell by
// default; --headless runs the core without windows.
#include "capture_engine/engine.hpp"
#include "capture_engine/receiver_x11.hpp"
#include "app/run.hpp"
#include "camera/camera_input.hpp"
#include "media/platform.hpp"
#include "native/pulse_audio.hpp"
#include "native/shell.hpp"
#include "native/v4l2_camera.hpp"

#include <memory>

int main(int argc, char** argv) {
  // The platform layers of the media code: X11 capture, PulseAudio input and
  // the receiver window found by its title.
  zx::MediaPlatform media;
  media.engine = std::make_shared<caplet::XcbCaptureEngine>();
  media.audio = std::make_shared<zx::native::PulseAudioHost>();
  media.receiver = std::make_shared<caplet::X11ReceiverHost>();
  zx::set_default_media_platform(std::move(media));
  // Cameras: V4L2 devices, the ffmpeg program as the fallback.
  zx::set_default_camera_host(std::make_shared<zx::native::V4l2CameraHost>());
  auto shell = zx::native::make_gtk_shell();
  return zx::run(argc, argv, shell.get());
}

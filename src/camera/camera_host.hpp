// The cameras as the camera input sees them: the enumerated video capture
// devices and a native capture session that delivers JPEG pictures. The
// platform layer implements it (native/: V4L2); tests hand in their own.
#pragma once

#include "common/broadcast.hpp"
#include "common/expected.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zx {

using JpegFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// One camera of the enumeration. `path` is the device node the ffmpeg
// program opens; it comes only from the enumeration, never from a page.
struct CameraDevice {
  std::uint32_t index = 0;
  std::string name;  // the driver's card name, as the pages show it
  std::string path;  // "/dev/video0"
};

// Where a native session's pictures go: the camera broadcast. Shared by the
// session and every encoding in flight, so it outlives the last of them.
class CameraSink {
 public:
  explicit CameraSink(HubPtr<JpegFrame> hub) : hub_(std::move(hub)) {}
  // Never waits; a picture nobody listens to is dropped.
  void deliver(JpegFrame jpeg) { hub_->send(std::move(jpeg)); }

 private:
  HubPtr<JpegFrame> hub_;
};

class CameraHost {
 public:
  virtual ~CameraHost() = default;
  // The video capture devices, in the platform's order. The error text is
  // the platform's.
  virtual Expected<std::vector<CameraDevice>> list_devices() = 0;
  // Starts the one native session on `device` (stopping any running one).
  // `fps` 0 or less: the device's own rate. Pictures reach `sink` as JPEG in
  // capture order. False when the session cannot run (the caller falls back
  // to the ffmpeg program); the reason is logged.
  virtual bool start(const CameraDevice& device, double fps, std::shared_ptr<CameraSink> sink) = 0;
  // Stops the running session, if any. When it returns, no picture of it is
  // delivered any more.
  virtual void stop() = 0;
  // The highest frame rate the device offers at its current format; 0 when unknown.
  virtual double detect_fps(const CameraDevice& device) = 0;
  // The picture rate of the running session as the device settled on it;
  // 0 when no session runs or the device does not tell.
  virtual double session_fps() { return 0; }
};

}  // namespace zx

// The native camera session over V4L2: devices are the video capture nodes
// (/dev/videoN) named by their driver's card name; a session picks a device
// format by the camera format rules (camera/camera_formats.hpp), locks the
// frame rate, streams through memory-mapped buffers and hands each picture,
// MJPEG made complete or YUYV encoded, to its sink as JPEG.
//
// Threads of a session: "camera-v4l2" dequeues buffers and copies each
// picture out (the device's buffers go straight back); "camera-jpeg" turns
// the copies into JPEG in capture order and delivers them. Between them a
// channel of 2 pictures: when encoding falls behind, new pictures are
// dropped, never queued. stop() joins both: no picture is delivered after it.
//
// Diagnostics go to standard error with the prefix "[CameraAVF]".
#pragma once

#include "camera/camera_formats.hpp"
#include "camera/camera_host.hpp"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zx::native {

// The calls the session makes on a device: the kernel's in the application,
// a stand-in device in tests (no V4L2 device can exist on a test machine).
class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // The device nodes to look at, in order ("/dev/video0", ...).
  virtual std::vector<std::string> nodes() = 0;
  virtual int open(const std::string& path) = 0;  // -1 with errno on failure
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;  // -1 with errno on failure
  virtual void* mmap(int fd, std::size_t length, off_t offset) = 0;  // nullptr on failure
  virtual void munmap(void* addr, std::size_t length) = 0;
  // Waits up to `timeout_ms` for a filled buffer: >0 ready, 0 time-out, <0 error.
  virtual int wait_readable(int fd, int timeout_ms) = 0;
};

std::shared_ptr<V4l2Io> kernel_v4l2_io();

class V4l2CameraHost final : public CameraHost {
 public:
  explicit V4l2CameraHost(std::shared_ptr<V4l2Io> io = kernel_v4l2_io());
  ~V4l2CameraHost() override;

  Expected<std::vector<CameraDevice>> list_devices() override;
  bool start(const CameraDevice& device, double fps, std::shared_ptr<CameraSink> sink) override;
  void stop() override;
  double detect_fps(const CameraDevice& device) override;
  double session_fps() override;

  // The formats a device offers (MJPEG first, then YUYV), for diagnostics and tests.
  std::vector<CameraFormat> formats(int fd);

 private:
  struct Session;
  std::shared_ptr<V4l2Io> io_;
  std::mutex mu_;  // serialises start and stop
  std::unique_ptr<Session> session_;
};

}  // namespace zx::native

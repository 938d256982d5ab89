// The camera input: the picture of a camera as a stream of JPEG images on
// the camera broadcast of CameraState (capacity 32), for the receiver pages
// (/camera/stream, /camera/ws) and camera streaming. The native session of
// the platform is tried first; when it cannot run, a fallback thread runs the
// ffmpeg program on the device and cuts the JPEG images out of its output.
//
// Ownership: each fallback thread owns its own ffmpeg child and its own stop
// flag. A start stops what runs (the old child killed and reaped, its thread
// joined) before the new camera starts, so an old thread never kills a newer
// child nor publishes over a newer camera. A stop kills the child at once;
// its thread then publishes one black picture and ends.
//
// Devices: a camera is chosen only from the enumerated list, by name or by
// index; the device node handed to ffmpeg is the enumeration's own.
#pragma once

#include "camera/camera_host.hpp"
#include "media/states.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx {

struct CameraStartArgs {
  std::uint32_t device_index = 0;
  std::optional<std::string> device_name;
  std::optional<double> target_fps;
};

// The enumerated camera the pages asked for: the first one named `name`
// when a non-empty name is given, else the one of that index.
std::optional<CameraDevice> choose_camera(const std::vector<CameraDevice>& devices, std::uint32_t index,
                                          const std::optional<std::string>& name);

// The picture rate the fallback asks the device for.
inline constexpr int kFallbackFps = 30;

// The ffmpeg program's arguments for reading `device_path` as MJPEG images
// of 720 lines on standard output.
std::vector<std::string> camera_fallback_args(const std::string& device_path);

// The picture consumers see when a camera stops: black, 1280 x 720, quality 50.
JpegFrame black_camera_picture();

class CameraCapture final : public CameraControl {
 public:
  struct Options {
    HubPtr<JpegFrame> frames;
    std::shared_ptr<CameraHost> host;  // null: no cameras
    std::string ffmpeg = "ffmpeg";     // the program of the fallback
    // A fallback thread failed unexpectedly (argument: the device text).
    std::function<void(const std::string& device)> on_crash;
  };

  explicit CameraCapture(Options options);
  // Stops the camera and joins the fallback thread.
  ~CameraCapture() override;

  // The camera list; the error is "Failed to get camera list: {}".
  Expected<std::vector<CameraDevice>> list();
  // Stops what runs, then starts the native session or the fallback. A
  // camera that cannot be found or started is logged, not an error.
  void start(const CameraStartArgs& args);
  // Stops the native session and ends the fallback's child. Returns without
  // waiting for the fallback thread.
  void stop() override;
  double detect_fps(const std::string& name);
  // The rate the running camera delivers pictures at: the native session's
  // as the device settled on it, the fallback's; 0 when unknown or idle.
  double picture_rate();

  // For tests: the running fallback child's process id (0: none), and
  // whether a fallback thread has not finished yet.
  long fallback_pid();
  bool fallback_running();

 private:
  struct Fallback;
  void stop_locked();

  Options opt_;
  std::mutex mu_;  // serialises start and stop
  std::unique_ptr<Fallback> fallback_;
};

// The running process's camera host (null until main() sets one).
void set_default_camera_host(std::shared_ptr<CameraHost> host);
std::shared_ptr<CameraHost> default_camera_host();

class App;
namespace camera {
// Creates the camera input of CameraState with the default host, the
// ffmpeg program beside the executable (else on PATH) and the crash event,
// and installs it as the state's control. Called once at start-up.
void install(App& app);
}  // namespace camera

}  // namespace zx

/*
 * Connects pipelines to the application's SharedCaptureState through one process-wide, replaceable
 * pair of functions. Subscribing copies the parameters into a request and repacks the resulting
 * subscription as a lease. The slot is filled with the shared capture the first time it is used.
 */
#include "media/capture_access.hpp"

#include "core/app.hpp"
#include "media/capture.hpp"

#include <mutex>

namespace zx {

CaptureAccess shared_capture_access() {
  CaptureAccess access;
  access.subscribe = [](App& app, const CaptureParams& p) -> Expected<CaptureLease> {
    // repeats and opaque_alpha keep their defaults, so a lease asks for a picture every period,
    // even while the receiver is unchanged.
    CaptureRequest req;
    req.sample_rate = p.sample_rate;
    req.fps = p.fps;
    req.audio_device = p.audio_device;
    req.use_audio_input = p.use_audio_input;
    req.window_title = p.window_title;
    req.mic_enabled = p.mic_enabled;
    req.use_display = p.use_display;
    req.display_id = p.display_id;
    req.crop = p.crop;
    req.drop_counter = p.drop_counter;
    auto sub = app.state<SharedCaptureState>()->subscribe(req);
    if (!sub) return Unexpected{sub.error()};
    // The subscription lives as long as the pipeline keeps the lease.
    auto held = std::make_shared<CaptureSubscription>(std::move(*sub));
    CaptureLease lease;
    lease.source.audio = held->audio.channel();
    lease.source.video = held->video.channel();
    lease.mixer = held->mixer;
    // The channels in lease.source do not hold the subscription open: when the last copy of keep
    // goes, the receivers' destructors close both channels.
    lease.keep = held;
    return lease;
  };
  access.unsubscribe = [](App& app) { return app.state<SharedCaptureState>()->unsubscribe(); };
  return access;
}

namespace {
std::mutex& access_mu() {
  static std::mutex mu;
  return mu;
}
CaptureAccess& current() {
  static CaptureAccess access = shared_capture_access();
  return access;
}
}  // namespace

CaptureAccess& capture_access() { return current(); }

CaptureAccess set_capture_access(CaptureAccess access) {
  std::lock_guard<std::mutex> lock(access_mu());
  CaptureAccess old = std::move(current());
  current() = std::move(access);
  return old;
}

}  // namespace zx

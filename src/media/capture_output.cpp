#include "media/capture_output.hpp"

#include "core/app.hpp"
#include "media/mixer.hpp"

namespace zx {

namespace {

std::shared_ptr<Clock> app_clock(App& app) {
  // Non-owning: the application outlives its pipelines (they stop at quit).
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &app.clock());
}

}  // namespace

SlotFinding slot_finding(bool occupied, bool ended_by_itself) {
  if (!occupied) return SlotFinding::Free;
  return ended_by_itself ? SlotFinding::Ended : SlotFinding::Running;
}

Expected<CaptureLease> subscribe_capture(App& app, const CaptureRequest& request) {
  auto sub = app.state<SharedCaptureState>()->subscribe(request);
  if (!sub) return Unexpected{sub.error()};
  if (sub->mixer) app.state<AudioMixerState>()->set_mixer(sub->mixer);
  // The subscription lives as long as the output keeps the lease.
  auto held = std::make_shared<CaptureSubscription>(std::move(*sub));
  CaptureLease lease;
  lease.source.audio = held->audio.channel();
  lease.source.video = held->video.channel();
  lease.keep = held;
  return lease;
}

void release_capture(App& app) {
  // The capture stopped: its mixer goes too.
  if (app.state<SharedCaptureState>()->unsubscribe()) app.state<AudioMixerState>()->set_mixer(nullptr);
}

Expected<std::unique_ptr<RecordingPipeline>> start_encoder_pipeline(App& app, const CaptureOutputLaunch& launch,
                                                                    const EncoderPipelineStart& start) {
  Expected<std::unique_ptr<RecordingPipeline>> started = Unexpected{"not started"};
  try {
    started = RecordingPipeline::start({start.config, start.bitrate, launch.lease.source, &app, app_clock(app), {},
                                        launch.activity, start.drops, launch.ended});
  } catch (const std::exception& e) {
    return Unexpected{start.launch_failure + e.what()};
  }
  if (started) (*started)->keep(launch.lease.keep);
  return started;
}

}  // namespace zx

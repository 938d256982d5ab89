/*
 * Takes the subscriptions an output reads from, pairs each with its one-time release, and starts
 * the encoder pipeline on them. take_leases fills a launch with the shared capture first and a
 * receiver's alpha feed second; start_encoder_pipeline then passes that launch's source, activity
 * and ended flag to the pipeline. When the pipeline fails to start, the leases stay with the
 * caller, who has to release them.
 */
#include "media/capture_output.hpp"

#include "core/app.hpp"
#include "media/mixer.hpp"

namespace zx {

namespace {

// Aliasing an empty shared_ptr gives a pointer without an owner, so dropping its last copy deletes
// nothing.
std::shared_ptr<Clock> app_clock(App& app) {
  // Non-owning: the application outlives its pipelines (they stop at quit).
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &app.clock());
}

}  // namespace

Clock& stop_clock(App& app) { return app.clock(); }

LeaseRelease::LeaseRelease(std::function<void()> give_back) : once_(std::make_shared<Once>()) {
  once_->give_back = std::move(give_back);
}

void LeaseRelease::operator()() const {
  // The exchange lets one of several concurrent callers through. A default-constructed release has
  // no once_ and does nothing, so leases that were not taken can be released too.
  if (once_ && !once_->done.exchange(true) && once_->give_back) once_->give_back();
}

Expected<CaptureLease> subscribe_capture(App& app, const CaptureRequest& request, bool keep_mixer) {
  auto capture = app.state<SharedCaptureState>();
  auto sub = capture->subscribe(request);
  if (!sub) return Unexpected{sub.error()};
  // A null mixer is skipped, so it does not overwrite the one already in the slot.
  if (sub->mixer) app.state<AudioMixerState>()->set_mixer(sub->mixer);
  // The subscription lives as long as the output keeps the lease.
  auto held = std::make_shared<CaptureSubscription>(std::move(*sub));
  CaptureLease lease;
  lease.source.audio = held->audio.channel();
  lease.source.video = held->video.channel();
  lease.keep = held;
  App* a = &app;
  // The first form drops unsubscribe's answer, so the mixer slot stays as it is even after the
  // last release.
  lease.release = keep_mixer ? LeaseRelease([capture] { (void)capture->unsubscribe(); })
                             : LeaseRelease([a] { release_capture(*a); });
  return lease;
}

void release_capture(App& app) {
  // The capture stopped: its mixer goes too.
  if (app.state<SharedCaptureState>()->unsubscribe()) app.state<AudioMixerState>()->set_mixer(nullptr);
}

Expected<AlphaLease> subscribe_alpha(App& app, int output) {
  auto source = alpha_feed_source(app, output);
  auto sub = source->subscribe();
  if (!sub) return Unexpected{sub.error()};
  AlphaLease lease;
  lease.feed = *sub;
  // The captured source stays alive until the release has run.
  lease.release = LeaseRelease([source, id = sub->id] { source->unsubscribe(id); });
  return lease;
}

Expected<CaptureOutputLaunch> take_leases(App& app, const LeaseRequest& request) {
  CaptureOutputLaunch launch;
  launch.activity = std::make_shared<ActivityHold>();
  launch.ended = std::make_shared<std::atomic<bool>>(false);
  if (request.capture) {
    auto lease = subscribe_capture(app, *request.capture, request.keep_mixer);
    if (!lease) return Unexpected{lease.error()};
    launch.lease = std::move(*lease);
  }
  if (request.receiver != 0) {
    auto lease = subscribe_alpha(app, request.receiver);
    if (!lease) {
      // Does nothing when no capture was requested.
      launch.lease.release();
      return Unexpected{lease.error()};
    }
    launch.alpha = std::move(*lease);
  }
  return launch;
}

Expected<std::unique_ptr<RecordingPipeline>> start_encoder_pipeline(App& app, const CaptureOutputLaunch& launch,
                                                                    const EncoderPipelineStart& start) {
  Expected<std::unique_ptr<RecordingPipeline>> started = Unexpected{"not started"};
  try {
    started = RecordingPipeline::start({start.config, start.bitrate, launch.lease.source, &app, app_clock(app), {},
                                        launch.activity, start.drops, launch.ended, start.audio_drop_ms,
                                        start.pictures});
  } catch (const std::exception& e) {
    // Other exception types pass through to start_output, which releases the leases and rethrows.
    return Unexpected{start.launch_failure + e.what()};
  }
  if (started) (*started)->keep(launch.lease.keep);
  return started;
}

}  // namespace zx

#include "app/startup.hpp"

#include "auth/states.hpp"
#include "camera/camera_input.hpp"
#include "camera/camera_stream.hpp"
#include "core/app.hpp"
#include "decklink/live_outputs.hpp"
#include "decklink/states.hpp"
#include "import/media_commands.hpp"
#include "media/live_outputs.hpp"
#include "media/master_preview.hpp"
#include "media/output_states.hpp"
#include "ndi/live_outputs.hpp"
#include "ndi/states.hpp"
#include "shell/capture_staging.hpp"
#include "shell/receiver_backdrop.hpp"
#include "shell/states.hpp"
#include "shell/window_commands.hpp"

namespace zx {

ServerHandles create_and_register_states(StateRegistry& registry) {
  // Channels and values shared with the local server, in this order.
  auto relay = std::make_shared<WsBroadcast>();
  auto camera = std::make_shared<CameraState>();
  auto master = std::make_shared<MasterPreviewState>();
  auto mixer = std::make_shared<AudioMixerState>();
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto camera_audio = std::make_shared<CameraAudioRelay>();
  auto cache = std::make_shared<WsStateCache>();
  auto media = std::make_shared<MediaAccessState>();
  auto zxlink = std::make_shared<ZxLinkState>();

  auto auth = std::make_shared<AuthState>();
  auth->settings = AuthSettings::from_environment();
  registry.add(auth);
  registry.add(std::make_shared<CurrentSportState>());
  registry.add(std::make_shared<RecordingState>());
  registry.add(std::make_shared<StreamingState>());
  registry.add(relay);
  registry.add(cache);
  registry.add(camera);
  registry.add(std::make_shared<CameraStreamState>());
  registry.add(master);
  registry.add(std::make_shared<PipelineState>());
  registry.add(std::make_shared<StreamingAttachState>());
  registry.add(std::make_shared<JoinedRecState>());
  registry.add(std::make_shared<SharedCaptureState>());
  registry.add(std::make_shared<MainlineHealthState>());
  registry.add(media);
  registry.add(mixer);
  registry.add(zxlink);
  registry.add(std::make_shared<NdiState>());
  registry.add(std::make_shared<AlphaCaptureState>());
  registry.add(std::make_shared<AlphaCaptureState2>());
  registry.add(std::make_shared<OverlayRecorderState>());
  registry.add(std::make_shared<DeckLinkFillKeyState>());

  ServerHandles h;
  h.zxlink = zxlink->enabled;
  h.camera_frames = camera->frames;
  h.master_frames = master->frames;
  h.mixer_slot = mixer->slot;
  h.mixer = mixer;
  h.audio_mix_generation = generation;
  h.camera_audio = camera_audio;
  h.cache = cache;
  h.media = media;
  h.relay = relay->hub;
  return h;
}

void assemble_application(App& app) {
  media::register_capture_outputs(app);
  ndi::register_outputs(app);
  media::register_overlay_output(app);
  decklink::register_outputs(app);
  auto decklink = app.state<DeckLinkFillKeyState>();
  decklink->activate_receiver2 = [&app] { activate_receiver2(app); };
  decklink->deactivate_receiver2 = [&app] { deactivate_receiver2(app); };
  data_import::register_media_tool_runs(app);
  install_receiver_staging(app);
  install_receiver_backdrop(app);
  camera::install(app);
  master_preview::install(app);
}

}  // namespace zx

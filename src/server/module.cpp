/*
 * Registers the server's commands and states, and gathers them, with the camera, preview and mixer
 * states that install() does not add, into one bundle of shared pointers.
 */
#include "server/module.hpp"

#include "core/module.hpp"
#include "server/command_rows.hpp"
#include "server/states.hpp"

namespace zx::server {

void install(ModuleContext& ctx) {
  ctx.add_rows(command_rows());
  ctx.add_state<WsBroadcast>();
  ctx.add_state<WsStateCache>();
  ctx.add_state<MediaAccessState>();
  ctx.add_state<ZxLinkState>();
}

ServerHandles handles(const StateRegistry& registry) {
  ServerHandles h;
  h.zxlink = registry.get<ZxLinkState>()->enabled;
  // This state and the two below must be registered before the call: the lookups are dereferenced
  // unchecked.
  h.camera_frames = registry.get<CameraState>()->frames;
  h.master_frames = registry.get<MasterPreviewState>()->frames;
  h.mixer = registry.get<AudioMixerState>();
  h.mixer_slot = h.mixer->slot;
  // Made anew on each call, as is the relay below, so only copies of one returned bundle share
  // them.
  h.audio_mix_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  h.camera_audio = std::make_shared<CameraAudioRelay>();
  h.cache = registry.get<WsStateCache>();
  h.media = registry.get<MediaAccessState>();
  h.relay = registry.get<WsBroadcast>()->hub;
  return h;
}

}  // namespace zx::server

/*
 * Checks what create_and_register_states puts into an empty StateRegistry: which states, in which
 * order and with which starting values. The handles it returns are compared with what get hands
 * out, so the two ways to reach a state must lead to the same object. Each test builds its own
 * registry and nothing carries over between tests. The death tests cover the two misuses that end
 * the process.
 */
#include "auth/states.hpp"
#include "decklink/states.hpp"
#include "lib/registry.hpp"
#include "lib/startup.hpp"
#include "lib/states.hpp"
#include "media/output_states.hpp"
#include "ndi/states.hpp"

#include <gtest/gtest.h>

#include <typeindex>

using namespace zx;

TEST(StateRegistry, RegistersTheSharedStatesInTheirFixedOrder) {
  StateRegistry r;
  create_and_register_states(r);
  // The vectors are compared element by element, so a state added, removed or moved in the
  // registration must change here at the same position, along with the count below.
  const std::vector<std::type_index> expected = {
      typeid(AuthState),          typeid(CurrentSportState),  typeid(RecordingState),
      typeid(StreamingState),     typeid(WsBroadcast),        typeid(WsStateCache),
      typeid(CameraState),        typeid(MasterPreviewState), typeid(PipelineState),
      typeid(StreamingAttachState), typeid(JoinedRecState),   typeid(SharedCaptureState),
      typeid(MainlineHealthState), typeid(MediaAccessState),  typeid(AudioMixerState),
      typeid(ZxLinkState),        typeid(NdiState),           typeid(AlphaCaptureState),
      typeid(AlphaCaptureState2), typeid(OverlayRecorderState), typeid(DeckLinkFillKeyState),
  };
  EXPECT_EQ(r.order(), expected);
  EXPECT_EQ(r.size(), 21u);
}

TEST(StateRegistry, HandlesForTheServerAreTheRegisteredStates) {
  StateRegistry r;
  auto h = create_and_register_states(r);
  // Written through the handle and read back through the registry: a handle holding its own copy
  // of the flag would fail here.
  h.zxlink->store(true);
  EXPECT_TRUE(r.get<ZxLinkState>()->enabled->load());
  EXPECT_EQ(h.cache, r.get<WsStateCache>());
  EXPECT_EQ(h.media, r.get<MediaAccessState>());
  EXPECT_EQ(h.relay, r.get<WsBroadcast>()->hub);
  EXPECT_EQ(h.mixer_slot, r.get<AudioMixerState>()->slot);
  EXPECT_EQ(h.camera_frames, r.get<CameraState>()->frames);
  EXPECT_EQ(h.master_frames, r.get<MasterPreviewState>()->frames);
  EXPECT_EQ(h.relay->capacity(), 1024u);
  EXPECT_EQ(h.camera_audio->hub->capacity(), 128u);
  EXPECT_EQ(h.camera_frames->capacity(), 32u);
  EXPECT_EQ(h.master_frames->capacity(), 4u);
  EXPECT_EQ(h.audio_mix_generation->load(), 0u);
}

TEST(StateRegistry, InitialContent) {
  StateRegistry r;
  create_and_register_states(r);
  EXPECT_EQ(r.get<CurrentSportState>()->get(), "baseball");
  EXPECT_TRUE(r.get<PipelineState>()->idle());
  EXPECT_TRUE(r.get<StreamingState>()->idle());
  EXPECT_FALSE(r.get<ZxLinkState>()->enabled->load());
  EXPECT_FALSE(r.get<AudioMixerState>()->mic_enabled->load());
  EXPECT_EQ(r.get<AudioMixerState>()->slot->mixer, nullptr);
  EXPECT_TRUE(r.get<WsStateCache>()->entries.empty());
  EXPECT_FALSE(r.get<AuthState>()->user.has_value());
}

struct Unregistered {};

TEST(StateRegistryDeathTest, DuplicateRegistrationIsFatal) {
  // The statement runs in a child process, so the abort on the second add does not end the test
  // run.
  EXPECT_DEATH(
      {
        StateRegistry r;
        r.add(std::make_shared<CurrentSportState>());
        r.add(std::make_shared<CurrentSportState>());
      },
      "registered twice");
}

TEST(StateRegistryDeathTest, LookupOfAnUnregisteredTypeIsFatal) {
  StateRegistry r;
  // find answers null for a type that was not added, while get treats the same lookup as fatal.
  EXPECT_EQ(r.find<Unregistered>(), nullptr);
  EXPECT_DEATH(r.get<Unregistered>(), "never registered");
}

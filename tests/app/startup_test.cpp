// Start-up: the shared states in their fixed order, the handles the server
// gets, and the outputs every module registers.
#include "app/startup.hpp"

#include "auth/states.hpp"
#include "camera/camera_stream.hpp"
#include "decklink/states.hpp"
#include "media/output_states.hpp"
#include "media/recording_commands.hpp"
#include "ndi/states.hpp"
#include "shell/states.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <typeindex>

using namespace zx;

// Checks start-up from two sides: the registry that create_and_register_states fills, and the
// outputs a whole TestApp carries. The registry tests start from an empty StateRegistry, fill it
// once, and then look at its order, at the returned handles beside the registered states, and at
// the starting values. The output test plants busy handles straight into the states and watches
// any_live and held_names react. The list below spells out the order type by type, so adding,
// dropping or moving a state has to be matched in it.
TEST(StateRegistry, RegistersTheSharedStatesInTheirFixedOrder) {
  StateRegistry r;
  create_and_register_states(r);
  const std::vector<std::type_index> expected = {
      typeid(AuthState),          typeid(CurrentSportState),  typeid(RecordingState),
      typeid(StreamingState),     typeid(WsBroadcast),        typeid(WsStateCache),
      typeid(CameraState),        typeid(CameraStreamState),  typeid(MasterPreviewState), typeid(PipelineState),
      typeid(StreamingAttachState), typeid(JoinedRecState),   typeid(SharedCaptureState),
      typeid(MainlineHealthState), typeid(MediaAccessState),  typeid(AudioMixerState),
      typeid(ZxLinkState),        typeid(NdiState),           typeid(AlphaCaptureState),
      typeid(AlphaCaptureState2), typeid(OverlayRecorderState), typeid(DeckLinkFillKeyState),
  };
  EXPECT_EQ(r.order(), expected);
  EXPECT_EQ(r.size(), 22u);
}

TEST(StateRegistry, HandlesForTheServerAreTheRegisteredStates) {
  StateRegistry r;
  auto h = create_and_register_states(r);
  // Written through the handle and read back through the registry: the flag starts false, so
  // seeing true proves both reach the same atomic and not a copy.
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
  // These are the values seen before any command has run. The mixer slot already exists here and
  // just its mixer is null, so code that took the slot early can find a mixer put there later.
  EXPECT_EQ(r.get<CurrentSportState>()->get(), "baseball");
  EXPECT_TRUE(r.get<PipelineState>()->idle());
  EXPECT_TRUE(r.get<StreamingState>()->idle());
  EXPECT_FALSE(r.get<ZxLinkState>()->enabled->load());
  EXPECT_FALSE(r.get<AudioMixerState>()->mic_enabled->load());
  EXPECT_EQ(r.get<AudioMixerState>()->slot->mixer, nullptr);
  EXPECT_TRUE(r.get<WsStateCache>()->entries.empty());
  EXPECT_FALSE(r.get<AuthState>()->user.has_value());
}

// The outputs in the order quitting stops them, each with the states it
// reads: on air for receiver moves and restarts, or only cut off by quitting.
TEST(Startup, OutputsAreRegisteredInQuitOrderWithTheStatesTheyRead) {
  using test::busy_handle;
  test::TestApp t;
  App& app = t.app();
  EXPECT_EQ(app.outputs().size(), 5u);
  EXPECT_FALSE(app.outputs().any_live());
  EXPECT_TRUE(app.outputs().held_names().empty());

  // A joined recording is on air, but quitting stops it with its pipeline.
  app.state<JoinedRecState>()->value = busy_handle<JoinedRecording>();
  EXPECT_TRUE(app.outputs().any_live());
  EXPECT_TRUE(app.outputs().held_names().empty());
  // Cleared before the next step: left busy, it would keep any_live true and spoil the receiver
  // check below.
  app.state<JoinedRecState>()->value.reset();

  // An NDI receiver is no output, yet quitting cuts it off (as streaming).
  app.state<NdiState>()->receiver = busy_handle<NdiReceiver>();
  EXPECT_FALSE(app.outputs().any_live());
  EXPECT_EQ(app.outputs().held_names(), std::vector<std::string>{"Streaming"});

  app.state<NdiState>()->send.value = busy_handle<NdiSender>();
  app.state<PipelineState>()->value = busy_handle<RecordingPipeline>();
  app.state<StreamingState>()->value = busy_handle<StreamingPipeline>();
  app.state<OverlayRecorderState>()->value = busy_handle<OverlayRecorder>();
  {
    // The block ends the lock before the outputs are asked again, so a query that takes the same
    // mutex cannot deadlock on this thread.
    auto dl = app.state<DeckLinkFillKeyState>();
    std::lock_guard<std::mutex> lock(dl->mu);
    dl->outputs[2] = DeckLinkFillKeyState::Entry{"Card", "1080p50", 1, nullptr};
  }
  EXPECT_TRUE(app.outputs().any_live());
  // The receiver from above is still set beside the streaming pipeline, yet "Streaming" appears
  // once, and the NDI sender brings no name of its own.
  EXPECT_EQ(app.outputs().held_names(),
            (std::vector<std::string>{"Recording", "Streaming", "Overlay Recording", "DeckLink Output"}));
}

// Commands whose whole body is a read or write of a shared state.
#include "auth/states.hpp"
#include "common/text.hpp"
#include "decklink/states.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/states.hpp"
#include "media/output_states.hpp"
#include "media/states.hpp"
#include "ndi/states.hpp"

namespace zx {

// Returns at the first live output, so later states are not read. NDI receive alone does not count
// here, although the quit dialog does report it.
bool any_output_active(App& app) {
  // One state at a time; never two locks at once.
  if (!app.state<StreamingState>()->idle()) return true;
  if (!app.state<PipelineState>()->idle()) return true;
  if (!app.state<JoinedRecState>()->empty()) return true;
  if (!app.state<OverlayRecorderState>()->empty()) return true;
  if (app.state<NdiState>()->send_active()) return true;
  {
    auto dl = app.state<DeckLinkFillKeyState>();
    std::lock_guard<std::mutex> lock(dl->mu);
    if (!dl->outputs.empty()) return true;
  }
  return false;
}

namespace cmd {

CommandResult not_available(const std::string& name) {
  return CommandResult::Err(name + ": not available in this build");
}

CommandResult emit_event(App& app, const Args& args) {
  // The payload goes out as the text itself; the pages parse it.
  if (auto err = app.emit_checked(args.text("event"), json(args.text("payload")))) {
    // A value from emit_checked is an error text, passed on to the caller; no value means success.
    return CommandResult::Err(*err);
  }
  return CommandResult::Ok();
}

CommandResult frontend_log(App&, const Args& args) {
  log_line("[" + args.text("tag") + "]", args.text("message"));
  return CommandResult::Ok();
}

CommandResult get_current_sport(App& app, const Args&) {
  return CommandResult::Ok(app.state<CurrentSportState>()->get());
}

CommandResult set_mic_enabled(App& app, const Args& args) {
  // Written through the flag's pointer without taking the mixer slot's lock.
  app.state<AudioMixerState>()->mic_enabled->store(args.boolean("enabled"));
  return CommandResult::Ok();
}

CommandResult flush_audio_mix_buffer(App& app, const Args&) {
  auto st = app.state<AudioMixerState>();
  std::lock_guard<std::mutex> lock(st->slot->mu);
  // The slot can be empty, in which case there is nothing to flush and the command still succeeds.
  // The lock is held through the flush, so code that swaps the mixer under the same lock cannot do
  // so midway.
  if (st->slot->mixer) st->slot->mixer->flush();
  return CommandResult::Ok();
}

CommandResult get_recording_active(App& app, const Args&) {
  // A joined recording counts as recording even while the pipeline state is idle, hence the second
  // check.
  if (!app.state<PipelineState>()->idle()) return CommandResult::Ok(true);
  return CommandResult::Ok(!app.state<JoinedRecState>()->empty());
}

CommandResult overlay_recording_active(App& app, const Args&) {
  return CommandResult::Ok(!app.state<OverlayRecorderState>()->empty());
}

CommandResult get_pipeline_active(App& app, const Args&) {
  // The pipeline meant here is the streaming one; the recording pipeline is covered by
  // get_recording_active.
  return CommandResult::Ok(!app.state<StreamingState>()->idle());
}

CommandResult is_any_output_active(App& app, const Args&) { return CommandResult::Ok(any_output_active(app)); }

CommandResult ndi_send_active(App& app, const Args&) {
  return CommandResult::Ok(app.state<NdiState>()->send_active());
}

CommandResult ndi_receive_active(App& app, const Args&) {
  return CommandResult::Ok(app.state<NdiState>()->receive_active());
}

CommandResult fill_key_output_status(App& app, const Args&) {
  auto st = app.state<DeckLinkFillKeyState>();
  // Held until the answer is built, so the list and the summary fields describe the same set of
  // outputs.
  std::lock_guard<std::mutex> lock(st->mu);
  json outputs = json::array();
  for (const auto& [index, e] : st->outputs) {  // std::map: sorted by device index
    outputs.push_back({{"deviceIndex", index},
                       {"deviceName", e.device_name},
                       {"formatLabel", e.format_label},
                       {"output", e.output}});
  }
  json out;
  out["active"] = !st->outputs.empty();
  // The summary fields repeat the output with the lowest device index: with devices 1 and 3
  // running, they describe device 1. With none running they are null and the list is an empty
  // array.
  out["deviceName"] = st->outputs.empty() ? json(nullptr) : json(st->outputs.begin()->second.device_name);
  out["formatLabel"] = st->outputs.empty() ? json(nullptr) : json(st->outputs.begin()->second.format_label);
  out["outputs"] = outputs;
  return CommandResult::Ok(out);
}

namespace {
// Packs four characters into one number, the first in the highest byte: "Hp25" has the bytes 48 70
// 32 35 in hex and gives 0x48703235, or 1215312437. The array size of 5 is four characters plus
// the terminating null, so a literal of another length does not compile. The casts to unsigned
// char stop a negative char from spreading its sign into the higher bytes.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}
}  // namespace

CommandResult list_decklink_display_modes(App&, const Args&) {
  // A fixed table; no device is asked. Letter case matters in the codes: "Hp50" is the 1080p50
  // mode and "hp50" the 720p50 one, and they pack to different numbers.
  static const std::pair<const char*, std::uint32_t> modes[] = {
      {"1080p23.98", fourcc("23ps")}, {"1080p24", fourcc("24ps")},   {"1080p25", fourcc("Hp25")},
      {"1080p29.97", fourcc("Hp29")}, {"1080p50", fourcc("Hp50")},   {"1080p59.94", fourcc("Hp59")},
      {"720p50", fourcc("hp50")},     {"720p59.94", fourcc("hp59")},
  };
  json out = json::array();
  for (const auto& [label, code] : modes) out.push_back({{"code", code}, {"label", label}});
  return CommandResult::Ok(out);
}

CommandResult get_auth_state(App& app, const Args&) {
  auto st = app.state<AuthState>();
  std::lock_guard<std::mutex> lock(st->mu);
  // No user is a normal answer, given as a null value and not as an error. The lock also covers
  // the conversion below, which reads the user object.
  if (!st->user) return CommandResult::Ok(nullptr);
  return CommandResult::Ok(st->user->to_json());
}

}  // namespace cmd
}  // namespace zx

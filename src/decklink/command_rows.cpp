/*
 * Turns the DeckLink page commands into calls on the fill-and-key output functions and shapes
 * their answers as JSON. The bodies keep no state of their own: outputs live in the shared
 * DeckLinkFillKeyState. The table at the end binds each name to its body and its place to run.
 */
#include "decklink/command_rows.hpp"

#include "core/app.hpp"
#include "decklink/fill_key.hpp"
#include "decklink/states.hpp"

namespace zx::decklink {

namespace {

CommandResult fill_key_output_status(App& app, const Args&) {
  return CommandResult::Ok(output_status(*app.state<DeckLinkFillKeyState>()));
}

CommandResult list_decklink_display_modes(App&, const Args&) {
  json out = json::array();
  for (const auto& m : display_modes()) out.push_back({{"code", m.code}, {"label", m.label}});
  return CommandResult::Ok(out);
}

CommandResult list_decklink_devices(App& app, const Args&) {
  // May be null; list_devices answers that with the not-installed error.
  auto shim = app.state<DeckLinkFillKeyState>()->shim_or_process();
  auto r = list_devices(shim.get());
  if (!r) return CommandResult::Err(r.error());
  json out = json::array();
  // Keep the order: start_output's deviceIndex is a position in this list.
  for (const auto& d : *r) {
    out.push_back({{"name", d.name},
                   {"supportsExternalKeying", d.supports_external_keying},
                   {"supportsInternalKeying", d.supports_internal_keying}});
  }
  return CommandResult::Ok(out);
}

CommandResult start_output(App& app, const Args& args) {
  // Absent or anything but 2 means output 1, so 3 also gives 1.
  const auto output = args.opt_integer("output");
  return start_fill_key_output(app, static_cast<std::int32_t>(args.integer("deviceIndex")),
                               static_cast<std::uint32_t>(args.integer("displayMode")), output == 2 ? 2 : 1);
}

CommandResult stop_output(App& app, const Args& args) {
  std::optional<std::int32_t> index;
  // Tests presence, not value: 0 stops device 0, while an absent index stops every device.
  if (auto i = args.opt_integer("deviceIndex")) index = static_cast<std::int32_t>(*i);
  return stop_fill_key_output(app, index);
}

}  // namespace

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  // Start waits for the card to open and stop for the output thread to end, hence on_task.
  return {
      on_main("list_decklink_devices", {}, list_decklink_devices),
      on_main("list_decklink_display_modes", {}, list_decklink_display_modes),
      on_task("start_fill_key_output", {req("deviceIndex", K::Int), req("displayMode", K::UInt), opt("output", K::Float)},
              start_output),
      on_task("stop_fill_key_output", {opt("deviceIndex", K::Int)}, stop_output),
      on_main("fill_key_output_status", {}, fill_key_output_status),
  };
}

}  // namespace zx::decklink

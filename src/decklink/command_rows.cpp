#include "decklink/command_rows.hpp"

#include "core/app.hpp"
#include "decklink/states.hpp"

namespace zx::decklink {

namespace {

CommandResult fill_key_output_status(App& app, const Args&) {
  auto st = app.state<DeckLinkFillKeyState>();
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
  out["deviceName"] = st->outputs.empty() ? json(nullptr) : json(st->outputs.begin()->second.device_name);
  out["formatLabel"] = st->outputs.empty() ? json(nullptr) : json(st->outputs.begin()->second.format_label);
  out["outputs"] = outputs;
  return CommandResult::Ok(out);
}

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

CommandResult list_decklink_display_modes(App&, const Args&) {
  static const std::pair<const char*, std::uint32_t> modes[] = {
      {"1080p23.98", fourcc("23ps")}, {"1080p24", fourcc("24ps")},   {"1080p25", fourcc("Hp25")},
      {"1080p29.97", fourcc("Hp29")}, {"1080p50", fourcc("Hp50")},   {"1080p59.94", fourcc("Hp59")},
      {"720p50", fourcc("hp50")},     {"720p59.94", fourcc("hp59")},
  };
  json out = json::array();
  for (const auto& [label, code] : modes) out.push_back({{"code", code}, {"label", label}});
  return CommandResult::Ok(out);
}

}  // namespace

std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  return {
      on_main("list_decklink_devices", {}, not_built("list_decklink_devices")),
      on_main("list_decklink_display_modes", {}, list_decklink_display_modes),
      on_task("start_fill_key_output", {req("deviceIndex", K::UInt), req("displayMode", K::UInt),
              opt("output", K::UInt)}, not_built("start_fill_key_output")),
      on_task("stop_fill_key_output", {req("deviceIndex", K::UInt)}, not_built("stop_fill_key_output")),
      on_main("fill_key_output_status", {}, fill_key_output_status),
  };
}

}  // namespace zx::decklink

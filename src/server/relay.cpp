#include "server/relay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zx {

namespace {

using plain_json = nlohmann::json;

std::optional<plain_json> parse(std::string_view text) {
  plain_json v = plain_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

const std::string* string_member(const plain_json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool output_is_two(const plain_json& obj) {
  if (!obj.is_object()) return false;
  auto it = obj.find("output");
  // Only an integer written without fraction or exponent: 2.0 and "2" do not count.
  return it != obj.end() && it->is_number_integer() && it->get<std::int64_t>() == 2;
}

// Appends ":" and each listed member of a slot message that is a string or a
// whole number; a message without them keeps the plain key.
void append_slot(std::string& key, const plain_json& p, std::string_view type) {
  for (const auto& slot : kRelaySlotMembers) {
    if (slot.type != type) continue;
    for (const char* member : slot.members) {
      if (!member) break;
      auto it = p.find(member);
      if (it == p.end()) continue;
      if (it->is_string()) {
        key += ':';
        key += it->get_ref<const std::string&>();
      } else if (it->is_number_integer()) {
        key += ':';
        key += std::to_string(it->get<std::int64_t>());
      }
    }
  }
}

std::string key_for(std::string_view channel, const std::optional<plain_json>& p) {
  std::string key(channel);
  if (!p) return key;
  if (const std::string* type = string_member(*p, "type")) {
    key += ':';
    key += *type;
    const std::string* side = string_member(*p, "side");
    if (!side && p->contains("payload")) side = string_member((*p)["payload"], "side");
    if (side) {
      key += ':';
      key += *side;
    }
    append_slot(key, *p, *type);
  }
  if (output_is_two(*p)) key += ":o2";
  return key;
}

}  // namespace

std::string relay_message_text(std::string_view channel, std::string_view payload) {
  const std::string name =
      plain_json(std::string(channel)).dump(-1, ' ', false, plain_json::error_handler_t::replace);
  std::string m;
  m.reserve(name.size() + payload.size() + 24);
  m += "{\"channel\":";
  m += name;
  m += ",\"payload\":";
  m += payload;
  m += '}';
  return m;
}

bool is_relay_hide_type(std::string_view t) {
  return t == "hide" || t == "hideAll" || t.ends_with("Hide") || t.ends_with("-hide");
}

bool is_uncached_relay_type(std::string_view t) {
  return std::find(kUncachedRelayTypes.begin(), kUncachedRelayTypes.end(), t) != kUncachedRelayTypes.end();
}

RelayCacheAction relay_cache_action(std::string_view channel, std::string_view payload) {
  const auto p = parse(payload);
  if (p) {
    if (const std::string* type = string_member(*p, "type")) {
      if (is_relay_hide_type(*type)) return {RelayCacheAction::ClearChannel, {}};
      if (is_uncached_relay_type(*type)) return {RelayCacheAction::Skip, {}};
    }
  }
  return {RelayCacheAction::Store, key_for(channel, p)};
}

std::string relay_cache_key(std::string_view channel, std::string_view payload) {
  return key_for(channel, parse(payload));
}

bool is_valid_ws_relay_message(std::string_view text) {
  const auto v = parse(text);
  if (!v || !v->is_object()) return false;
  const std::string* channel = string_member(*v, "channel");
  if (!channel) return false;
  if (std::find(kRelayClientChannels.begin(), kRelayClientChannels.end(), *channel) ==
      kRelayClientChannels.end())
    return false;
  return v->contains("payload");
}

bool accept_client_relay_message(std::string_view text) {
  if (!is_valid_ws_relay_message(text)) return false;
  const auto v = parse(text);
  const std::string* type = string_member((*v)["payload"], "type");
  return !(type && *type == kShutdownType);
}

void relay_publish(WsStateCache& cache, BroadcastHub<std::string>& hub, std::string_view channel,
                   std::string_view payload) {
  std::string message = relay_message_text(channel, payload);
  const RelayCacheAction action = relay_cache_action(channel, payload);
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    switch (action.kind) {
      case RelayCacheAction::Store:
        cache.entries.insert_or_assign(action.key, message);
        break;
      case RelayCacheAction::ClearChannel: {
        const std::string prefix = std::string(channel) + ":";
        std::erase_if(cache.entries, [&](const auto& e) {
          return e.first == channel || e.first.starts_with(prefix);
        });
        break;
      }
      case RelayCacheAction::Skip:
        break;
    }
  }
  hub.send(std::move(message));
}

std::vector<std::string> cached_relay_messages(const WsStateCache& cache) {
  std::lock_guard<std::mutex> lock(cache.mu);
  std::vector<std::string> out;
  out.reserve(cache.entries.size());
  for (const auto& [key, text] : cache.entries) out.push_back(text);
  return out;
}

}  // namespace zx

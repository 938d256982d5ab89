#include "server/relay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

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

namespace {

// What the relay needs of a client's message, read as the parser goes: the
// text is one JSON object, its `channel` is a relayed channel, it has a
// `payload`, and that payload's `type` is "shutdown". A member given twice
// counts with its last value, as when the text is read into a value.
class ClientMessageScan {
 public:
  using number_integer_t = plain_json::number_integer_t;
  using number_unsigned_t = plain_json::number_unsigned_t;
  using number_float_t = plain_json::number_float_t;
  using string_t = plain_json::string_t;
  using binary_t = plain_json::binary_t;

  bool valid() const { return object_ && channel_ok_ && has_payload_; }
  bool shutdown() const { return shutdown_; }

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(number_integer_t) { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) { return value(nullptr); }
  bool string(string_t& s) { return value(&s); }
  bool binary(binary_t&) { return value(nullptr); }

  bool start_object(std::size_t) {
    if (depth_ == 0) object_ = true;
    if (!value(nullptr)) return false;
    if (depth_ == 1 && member_ == Member::Payload) in_payload_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!value(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      member_ = k == "channel" ? Member::Channel : k == "payload" ? Member::Payload : Member::Other;
    } else if (depth_ == 2 && in_payload_) {
      payload_member_is_type_ = k == "type";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { Other, Channel, Payload };

  // A value (a container at its start) at the current depth; `s` when a string.
  bool value(const string_t* s) {
    if (depth_ == 0) return object_;  // anything but an object at the top is refused at once
    if (depth_ == 1) {
      if (member_ == Member::Channel) {
        channel_ok_ = s && std::find(kRelayClientChannels.begin(), kRelayClientChannels.end(), *s) !=
                               kRelayClientChannels.end();
      } else if (member_ == Member::Payload) {
        has_payload_ = true;
        shutdown_ = false;
        in_payload_ = false;
      }
    } else if (depth_ == 2 && in_payload_ && payload_member_is_type_) {
      shutdown_ = s && *s == kShutdownType;
    }
    return true;
  }
  bool end() {
    --depth_;
    if (depth_ == 1) in_payload_ = false;
    return true;
  }

  std::size_t depth_ = 0;  // containers open
  bool object_ = false;
  Member member_ = Member::Other;
  bool in_payload_ = false;  // inside the payload object, at its own level
  bool payload_member_is_type_ = false;
  bool channel_ok_ = false;
  bool has_payload_ = false;
  bool shutdown_ = false;
};

std::optional<ClientMessageScan> scan_client_message(std::string_view text) {
  ClientMessageScan scan;
  if (!plain_json::sax_parse(text.begin(), text.end(), &scan)) return std::nullopt;
  return scan;
}

}  // namespace

bool is_valid_ws_relay_message(std::string_view text) {
  const auto scan = scan_client_message(text);
  return scan && scan->valid();
}

bool accept_client_relay_message(std::string_view text) {
  const auto scan = scan_client_message(text);
  return scan && scan->valid() && !scan->shutdown();
}

namespace {

// Positions in a text the JSON parser has read without fault.
class JsonSpans {
 public:
  explicit JsonSpans(std::string_view t) : t_(t) {}

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t skip_blank(std::size_t i) const {
    while (i < t_.size() && blank(t_[i])) ++i;
    return i;
  }

  // From an opening quote to just past the closing one.
  std::size_t string_end(std::size_t i) const {
    for (++i; i < t_.size(); ++i) {
      if (t_[i] == '\\') {
        ++i;
      } else if (t_[i] == '"') {
        return i + 1;
      }
    }
    return t_.size();
  }

  std::size_t value_end(std::size_t i) const {
    if (i >= t_.size()) return i;
    if (t_[i] == '"') return string_end(i);
    if (t_[i] == '{' || t_[i] == '[') {
      std::size_t depth = 0;
      while (i < t_.size()) {
        const char c = t_[i];
        if (c == '"') {
          i = string_end(i);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      return i;
    }
    while (i < t_.size() && !blank(t_[i]) && t_[i] != ',' && t_[i] != '}' && t_[i] != ']') ++i;
    return i;
  }

  // The name of the member whose quoted name spans [from, to) is `name`,
  // once its escapes are read.
  bool name_is(std::size_t from, std::size_t to, std::string_view name) const {
    const std::string_view quoted = t_.substr(from, to - from);
    if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == name;
    const auto v = parse(quoted);
    return v && v->is_string() && v->get_ref<const std::string&>() == name;
  }

  struct Member {
    std::size_t name_from, name_to, value_from, value_to;
  };

  // Each member of the object that opens at `at`; false when the text is
  // not such an object there.
  template <class F>
  bool members(std::size_t at, F&& f) const {
    if (at >= t_.size() || t_[at] != '{') return false;
    std::size_t i = skip_blank(at + 1);
    if (i < t_.size() && t_[i] == '}') return true;
    while (i < t_.size() && t_[i] == '"') {
      Member m{};
      m.name_from = i;
      m.name_to = string_end(i);
      i = skip_blank(m.name_to);
      if (i >= t_.size() || t_[i] != ':') return false;
      m.value_from = skip_blank(i + 1);
      m.value_to = value_end(m.value_from);
      f(m);
      i = skip_blank(m.value_to);
      if (i < t_.size() && t_[i] == '}') return true;
      if (i >= t_.size() || t_[i] != ',') return false;
      i = skip_blank(i + 1);
    }
    return false;
  }

 private:
  std::string_view t_;
};

std::string new_relay_client_sender() {
  // Differs between runs, so a browser that outlived an earlier run never
  // takes a new connection's posts for the old one's.
  static const std::string run = [] {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  static std::atomic<std::uint64_t> connections{0};
  return "ws-" + run + "-" + std::to_string(++connections);
}

}  // namespace

RelayClientIdentity::RelayClientIdentity() : sender_(new_relay_client_sender()) {}

std::string RelayClientIdentity::next() { return sender_ + ":" + std::to_string(++seq_); }

std::optional<std::string> vouched_client_relay_message(std::string_view text, std::string_view identity) {
  // The parser passes over a byte-order mark at the start; so does this.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const JsonSpans j(text);
  const std::size_t top = j.skip_blank(text.starts_with(kBom) ? kBom.size() : 0);
  std::vector<std::pair<std::size_t, std::size_t>> payloads;  // object values of `payload`
  const bool ok = j.members(top, [&](const JsonSpans::Member& m) {
    if (m.value_from < text.size() && text[m.value_from] == '{' && j.name_is(m.name_from, m.name_to, "payload"))
      payloads.emplace_back(m.value_from, m.value_to);
  });
  if (!ok) return std::nullopt;

  const std::string vouched =
      "\"" + std::string(kRelayIdentityMember) + "\":" +
      plain_json(std::string(identity)).dump(-1, ' ', false, plain_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + payloads.size() * (vouched.size() + 2));
  std::size_t at = 0;
  for (const auto& [from, to] : payloads) {
    out.append(text.substr(at, from - at));
    out += '{';
    out += vouched;
    const bool whole = j.members(from, [&](const JsonSpans::Member& m) {
      if (j.name_is(m.name_from, m.name_to, kRelayIdentityMember)) return;
      out += ',';
      out.append(text.substr(m.name_from, m.value_to - m.name_from));
    });
    if (!whole) return std::nullopt;
    out += '}';
    at = to;
  }
  out.append(text.substr(at));
  return out;
}

void relay_publish(WsStateCache& cache, BroadcastHub<RelayText>& hub, std::string_view channel,
                   std::string_view payload) {
  RelayText message = make_relay_text(relay_message_text(channel, payload));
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

std::vector<RelayText> cached_relay_messages(const WsStateCache& cache) {
  std::lock_guard<std::mutex> lock(cache.mu);
  std::vector<RelayText> out;
  out.reserve(cache.entries.size());
  for (const auto& [key, text] : cache.entries) out.push_back(text);
  return out;
}

}  // namespace zx

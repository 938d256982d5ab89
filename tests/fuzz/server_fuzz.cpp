// Fuzz target for what the local server reads from network: relay messages
// (cache key, hide rule, client filter, the identity it gives a client's
// post), query strings and URL decoding, page paths, Host/Origin headers and
// media-audio packets.
// The first byte picks the parser; the rest is its input.
#include "common/text.hpp"
#include "server/audio_packet.hpp"
#include "server/gate.hpp"
#include "server/pages.hpp"
#include "server/relay.hpp"
#include "server/url.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <cctype>
#include <string>

namespace {

// The client filter written plainly: read the whole value, then look.
bool accepted_by_reading_it_whole(std::string_view text) {
  const auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  const auto channel = v.find("channel");
  if (channel == v.end() || !channel->is_string()) return false;
  bool listed = false;
  for (auto c : zx::kRelayClientChannels) listed = listed || c == channel->get_ref<const std::string&>();
  if (!listed || !v.contains("payload")) return false;
  const auto& payload = v["payload"];
  if (!payload.is_object()) return true;
  const auto type = payload.find("type");
  return !(type != payload.end() && type->is_string() && *type == "shutdown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {  // a relay message from a client, and a payload given to ws_broadcast
      // The streaming check agrees with reading the whole value.
      if (zx::accept_client_relay_message(text) != accepted_by_reading_it_whole(text)) std::abort();
      // What the relay passes on of an admitted post reads as the client's
      // post with the relay's identity in its payload.
      if (zx::accept_client_relay_message(text)) {
        const auto vouched = zx::vouched_client_relay_message(text, "ws-f-1:1");
        if (!vouched) std::abort();
        auto want = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        const auto got = nlohmann::json::parse(vouched->begin(), vouched->end(), nullptr, false);
        if (want["payload"].is_object()) want["payload"]["_from"] = "ws-f-1:1";
        if (got.is_discarded() || got != want) std::abort();
      }
      const auto split = text.find('\n');
      const std::string_view channel = text.substr(0, split == std::string_view::npos ? 0 : split);
      const std::string_view payload = split == std::string_view::npos ? text : text.substr(split + 1);
      const auto action = zx::relay_cache_action(channel, payload);
      if (action.kind == zx::RelayCacheAction::Store && !action.key.starts_with(channel)) std::abort();
      const std::string m = zx::relay_message_text(channel, payload);
      if (!m.starts_with("{\"channel\":\"") || !m.ends_with("}")) std::abort();
      break;
    }
    case 1: {  // a query string
      for (const auto& [k, v] : zx::parse_query(text)) {
        if (!zx::is_valid_utf8(k) || !zx::is_valid_utf8(v)) std::abort();
      }
      const std::string once = zx::percent_decode(text, true);
      if (once.size() > text.size()) std::abort();
      if (!zx::is_valid_utf8(zx::utf8_lossy(once))) std::abort();
      break;
    }
    case 2: {  // a request path for the page lookup
      const std::string key = zx::page_lookup_key(text);
      if (!zx::is_valid_utf8(key) || key.starts_with('/')) std::abort();
      break;
    }
    case 3: {  // Host and Origin headers
      const auto split = text.find('\n');
      const std::string_view host = text.substr(0, split == std::string_view::npos ? text.size() : split);
      const std::string_view origin = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
      const auto reflected = zx::cors_origin(origin, host, 8080);
      if (reflected && *reflected != origin) std::abort();
      (void)zx::websocket_origin_allowed(origin, host, 8080);
      // An admitted Host names this machine: never a name with a dot that is
      // not an address, and brackets only around an IPv6 address.
      static const std::vector<boost::asio::ip::address> own{boost::asio::ip::make_address("10.1.2.3")};
      if (zx::host_allowed(host, own, "studio") && host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) std::abort();
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(host.substr(1, close - 1), ec);
        if (ec) std::abort();
      } else if (zx::host_allowed(host, own, "studio") && !host.empty()) {
        std::string name(host.substr(0, host.find(':')));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.find('.') != std::string::npos && name != "studio.local") {
          boost::system::error_code ec;
          boost::asio::ip::make_address(name, ec);
          if (ec) std::abort();
        }
      }
      break;
    }
    case 4: {  // a media-audio packet
      const auto p = zx::parse_audio_mix_packet({data + 1, size - 1});
      if (p && p->samples.size() * 4 + 6 != size - 1) std::abort();
      break;
    }
  }
  return 0;
}

#include "server/gate.hpp"

#include <charconv>

namespace zx {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool is_local_peer(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool local_access_allowed(const std::optional<boost::asio::ip::address>& peer, bool zxlink_on) {
  if (!peer) return true;
  if (is_local_peer(*peer)) return true;
  return zxlink_on;
}

std::optional<std::string> own_origin(std::string_view host, std::uint16_t server_port) {
  if (host.empty()) return std::nullopt;
  // host[:port]; an IPv6 literal is bracketed.
  std::string_view name = host;
  std::string_view port;
  const auto close = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.empty()) return std::nullopt;
  unsigned value = 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  if (value != server_port) return std::nullopt;
  std::string origin = "http://";
  for (char c : name) origin.push_back(lower(c));
  if (server_port != 80) origin += ":" + std::to_string(server_port);
  return origin;
}

bool websocket_origin_allowed(const std::optional<std::string_view>& origin, std::string_view host,
                              std::uint16_t server_port) {
  if (!origin) return true;
  return cors_origin(origin, host, server_port).has_value();
}

std::optional<std::string> cors_origin(const std::optional<std::string_view>& origin, std::string_view host,
                                       std::uint16_t server_port) {
  if (!origin) return std::nullopt;
  if (*origin == kAppOrigin) return std::string(*origin);
  const auto own = own_origin(host, server_port);
  if (own && iequals(*origin, *own)) return std::string(*origin);
  return std::nullopt;
}

}  // namespace zx

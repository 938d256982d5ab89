// Who may use the local server: the local-access gate (this machine always,
// other machines only while ZX-LINK is on) and the origins whose pages may
// open its WebSockets or read its media across origins.
#pragma once

#include "core/app_identity.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// The origin of the application's own pages.
inline constexpr std::string_view kAppOrigin = kPageOrigin;

// 127.0.0.0/8 and ::1 are this machine; nothing else is (not even IPv4
// addresses mapped into IPv6).
bool is_local_peer(const boost::asio::ip::address& peer);

// The gate: no peer address, a local peer, or ZX-LINK on.
bool local_access_allowed(const std::optional<boost::asio::ip::address>& peer, bool zxlink_on);

// The Host check, which keeps pages of other sites out even when their name
// was made to resolve to this machine: a request's Host header (when it has
// one) names "localhost", a loopback address, this machine's host name (or
// that name under ".local"), or one of `own_addresses` (the addresses of this
// machine's interfaces, the one the connection reached included), with an
// optional port.
bool host_allowed(std::string_view host_header, const std::vector<boost::asio::ip::address>& own_addresses,
                  std::string_view own_hostname);

// The addresses of this machine's network interfaces, and its host name.
std::vector<boost::asio::ip::address> this_machine_addresses();
std::string this_machine_hostname();

// The origin of pages this server serves, given the request's Host header:
// "http://" + host + ":" + port when the Host names this server's port.
std::optional<std::string> own_origin(std::string_view host_header, std::uint16_t server_port);

// WebSocket upgrades: no Origin header, the application's origin, or this
// server's own origin.
bool websocket_origin_allowed(const std::optional<std::string_view>& origin, std::string_view host_header,
                              std::uint16_t server_port);

// The Access-Control-Allow-Origin value for /media and the camera routes:
// the request's origin when it is the application's or this server's own,
// else none.
std::optional<std::string> cors_origin(const std::optional<std::string_view>& origin,
                                       std::string_view host_header, std::uint16_t server_port);

}  // namespace zx

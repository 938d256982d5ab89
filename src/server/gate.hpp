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

namespace zx {

// The origin of the application's own pages.
inline constexpr std::string_view kAppOrigin = kPageOrigin;

// 127.0.0.0/8 and ::1 are this machine; nothing else is (not even IPv4
// addresses mapped into IPv6).
bool is_local_peer(const boost::asio::ip::address& peer);

// The gate: no peer address, a local peer, or ZX-LINK on.
bool local_access_allowed(const std::optional<boost::asio::ip::address>& peer, bool zxlink_on);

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

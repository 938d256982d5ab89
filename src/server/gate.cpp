#include "server/gate.hpp"

#include <algorithm>
#include <charconv>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace zx {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The name of a Host value without its port, brackets and letter case;
// empty when the value is malformed. Brackets hold an IPv6 address only
// (RFC 3986's IP-literal): "[127.0.0.1]" is malformed.
std::string host_name(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(name, ec);
    if (ec) return {};
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return {};
  std::string out;
  for (char c : name) out.push_back(lower(c));
  return out;
}

}  // namespace

bool host_allowed(std::string_view host_header, const std::vector<boost::asio::ip::address>& own_addresses,
                  std::string_view own_hostname) {
  if (host_header.empty()) return true;  // no browser sends a request without one
  const std::string name = host_name(host_header);
  if (name.empty()) return false;
  if (name == "localhost") return true;
  if (!own_hostname.empty() && (iequals(name, own_hostname) || iequals(name, std::string(own_hostname) + ".local")))
    return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  if (is_local_peer(address)) return true;
  for (const auto& own : own_addresses)
    if (own == address) return true;
  return false;
}

std::vector<boost::asio::ip::address> this_machine_addresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(a->sin6_addr.s6_addr), std::end(a->sin6_addr.s6_addr), bytes.begin());
      out.push_back(boost::asio::ip::address_v6(bytes, a->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string this_machine_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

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

/*
 * Converts socket addresses between text, the system's sockaddr form and one value type whose IPv4
 * form uses the first four address bytes. Address bytes stay in network order, while ports and
 * flow information are held in host order. Parsing accepts numeric addresses with a mandatory port
 * and reports failure as an empty optional. Text from to_string parses back to the same address,
 * port and scope, but carries no flow information.
 */
#include "pelvane/transport/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace pelvane::transport {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::v4;
  std::copy(octets.begin(), octets.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::v6;
  a.ip = bytes;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A bracketed address needs "]:" after it. For "[::1]:80" the bracket closes at index 4, the
    // host is the 3 characters from index 1 and the port text starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host and port, so an unbracketed "::1:80" yields the host "::1", which
    // the IPv4 conversion below refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing the end pointer refuses trailing characters: "80x" stops at the x. The range check
  // refuses 65536 before the cast could wrap it to 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host_text(host);
  if (!v6) {
    in_addr addr{};
    if (inet_pton(AF_INET, host_text.c_str(), &addr) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &addr, 4);
    return v4(octets, static_cast<std::uint16_t>(port));
  }
  std::uint32_t scope = 0;
  // The scope is cut off before inet_pton sees the address. "fe80::1%2" gives scope 2; a scope
  // that is not a number is looked up as an interface of this machine, and an unknown one fails
  // the parse.
  if (auto pct = host_text.find('%'); pct != std::string::npos) {
    std::string scope_text = host_text.substr(pct + 1);
    host_text.resize(pct);
    unsigned value = 0;
    auto r = std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), value);
    if (r.ec == std::errc() && r.ptr == scope_text.data() + scope_text.size()) {
      scope = value;
    } else {
      scope = if_nametoindex(scope_text.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  in6_addr addr{};
  if (inet_pton(AF_INET6, host_text.c_str(), &addr) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &addr, 16);
  return SocketAddress::v6(bytes, static_cast<std::uint16_t>(port), 0, scope);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying into a local structure avoids alignment trouble; the caller's storage must hold the
    // whole structure of the family it names.
    std::memcpy(&in, addr, sizeof in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return v4(octets, ntohs(in.sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return v6(bytes, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

std::uint32_t SocketAddress::v4_bits() const {
  if (!is_v4()) return 0;
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
         (std::uint32_t{ip[2]} << 8) | std::uint32_t{ip[3]};
}

std::string SocketAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, ip.data(), buffer, sizeof buffer);
    return buffer;
  }
  inet_ntop(AF_INET6, ip.data(), buffer, sizeof buffer);
  std::string text = buffer;
  if (scope_id != 0) text += "%" + std::to_string(scope_id);
  return text;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return ip_text() + ":" + std::to_string(port);
  // The brackets keep the port's colon apart from those of the address.
  return "[" + ip_text() + "]:" + std::to_string(port);
}

}  // namespace pelvane::transport

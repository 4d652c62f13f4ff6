#pragma once
// An IPv4 or IPv6 socket address (IPv6 with flow information and scope id), compared field
// by field; its text is the usual "a.b.c.d:port" or "[v6%scope]:port".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace pelvane::transport {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                          std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);
  // Parses "a.b.c.d:port" or "[v6]:port" (numeric only).
  static std::optional<SocketAddress> parse(std::string_view text);
  // From a system address; nullopt for other families.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr);

  bool is_v4() const { return family == Family::v4; }
  // The IPv4 address as a big-endian number (0 for IPv6).
  std::uint32_t v4_bits() const;
  std::string ip_text() const;
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace pelvane::transport

#pragma once
// The machine's IPv4 addresses at the listening port, ranked by interface name for signed
// connect links and relay invitations. The rankers are pure over an interface list; the
// *_addresses functions read the system's list (getifaddrs) on demand, nothing is cached.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class Engine;

// One interface address of the system's enumeration.
struct InterfaceEntry {
  std::string name;
  transport::SocketAddress address;  // IPv4 or IPv6; the port is ignored
  bool running = false;
  bool point_to_point = false;
};

inline constexpr std::uint8_t kRankExcluded = 255;
inline constexpr std::size_t kMaxLinkAddresses = 8;

struct RankedAddress {
  transport::SocketAddress address;  // IPv4 address with the caller's port
  std::uint8_t rank = 0;             // 0 best; 255 excluded
  bool operator==(const RankedAddress&) const = default;
};

// Connect-link classification; nothing when the entry is not usable.
std::optional<RankedAddress> classify_interface_name_for_link(std::uint16_t port, const InterfaceEntry& entry);
// Relay-link classification (private addresses only; tunnels kept at rank 2).
std::optional<RankedAddress> classify_interface_name(std::uint16_t port, const InterfaceEntry& entry);

// Running, non-loopback entries through the classifier, in enumeration order.
std::vector<RankedAddress> collect_interface_addresses(std::span<const InterfaceEntry> entries,
                                                       std::uint16_t port);
std::vector<RankedAddress> collect_relay_link_addresses(std::span<const InterfaceEntry> entries,
                                                        std::uint16_t port);

// Sorted, de-duplicated, at most 8; "connection.no_local_address" when none is left.
CodeResult<std::vector<RankedAddress>> rank_connect_link_addresses(std::span<const InterfaceEntry> entries,
                                                                   std::uint16_t port);
CodeResult<std::vector<RankedAddress>> rank_relay_link_addresses(std::span<const InterfaceEntry> entries,
                                                                 std::uint16_t port);

// The system's interface list; "connection.interfaces_unavailable" when it cannot be read.
CodeResult<std::vector<InterfaceEntry>> read_system_interfaces();

// Every usable address with its rank (255 included), in enumeration order.
CodeResult<std::vector<RankedAddress>> local_interface_addresses(std::uint16_t port);
CodeResult<std::vector<RankedAddress>> connect_link_addresses(std::uint16_t port);
CodeResult<std::vector<RankedAddress>> relay_link_addresses(std::uint16_t port);

// Whether a route leads back to this device, so that no input makes an engine dial itself: it
// expects this device's id, or one of its candidates is an interface address or 127.0.0.1 at
// this engine's listener port (the saved one while none is bound).
bool is_self_route(Engine& engine, const PeerRoute& route);

}  // namespace pelvane::ffi

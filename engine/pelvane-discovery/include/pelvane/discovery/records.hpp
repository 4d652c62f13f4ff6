#pragma once
// The records of service discovery: what this device advertises, what a peer's resolved
// instance says, the events of a browse, and the checks every observation passes (also the
// ones the host's own discovery hands over).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelvane/discovery/errors.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::discovery {

using SocketAddress = transport::SocketAddress;
// The first 16 bytes of a device id.
using PeerId = std::array<std::uint8_t, 16>;
using Instant = std::chrono::steady_clock::time_point;
using Ttl = std::chrono::nanoseconds;

struct DiscoveryAdvertisement {
  std::string display_name;
  PeerId peer_id{};
  std::vector<std::string> capabilities;
  std::uint16_t port = 0;
};

struct DiscoveryObservation {
  std::string instance;  // full service name as the responder reports it
  std::string display_name;
  std::vector<std::string> capabilities;
  std::vector<SocketAddress> addresses;
  Ttl ttl{};
  PeerId peer_id{};
  bool operator==(const DiscoveryObservation&) const = default;
};

struct Observed {
  DiscoveryObservation observation;
};
struct Removed {
  std::string instance;
};
// Withdraws every discovered device; the adapter never produces it.
struct Reset {};
using DiscoveryEvent = std::variant<Observed, Removed, Reset>;

inline constexpr std::size_t kMaxDisplayNameBytes = 128;
inline constexpr std::size_t kMaxInstanceBytes = 255;
inline constexpr std::size_t kMaxCapabilities = 32;
inline constexpr std::size_t kMaxCapabilityBytes = 64;
inline constexpr std::size_t kMaxAdvertisedCapabilityText = 192;
inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr Ttl kMaxTtl = std::chrono::seconds(300);
inline constexpr Ttl kMinTtl = std::chrono::seconds(1);

// The checks of an observation, first failure wins (InvalidField).
DiscoveryResult<void> validate_observation(const DiscoveryObservation& observation);

// IPv4 127/8, 0.0.0.0, 224/4; IPv6 ff00::/8, :: and ::1. The port is not looked at.
bool is_unroutable_ip(const SocketAddress& address);

// A word of 1 to 64 ASCII letters, digits and "-".
bool is_capability_word(std::string_view word);

// The ASCII letters, digits and "-" of the text, in order and case, at most max_chars of them.
std::string sanitize_instance_label(std::string_view text, std::size_t max_chars);

// The first 16 bytes of a 32-byte device id.
PeerId peer_id_from_device_id(const std::array<std::uint8_t, 32>& device_id);

// 32 lower-case hex characters.
std::string device_id_to_hex(const PeerId& peer_id);
// Exactly 32 lower-case hex characters, else InvalidField "txt.id".
DiscoveryResult<PeerId> parse_txt_device_id(std::string_view text);

// The natural order of socket addresses: IPv4 before IPv6, then address bytes, then port,
// then flow information and scope id.
bool natural_less(const SocketAddress& a, const SocketAddress& b);

}  // namespace pelvane::discovery

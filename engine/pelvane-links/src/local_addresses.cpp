/*
 * Turns the system's network interfaces into ranked lists of local IPv4 addresses and tells
 * whether a peer route leads back to this engine. Interface entries are read once per call,
 * filtered for running and non-loopback ones, and passed to one of two classifiers: one for direct
 * links, a stricter one for relay links. A lower rank is preferred. The ranking functions sort
 * first and only then remove duplicates and cap the list, so what is cut is the least preferred.
 * The self-route check uses the raw entries, without filter or rank.
 */
#include "pelvane/links/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {
namespace {

using transport::SocketAddress;

// Maps only A to Z, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches at the start of the name only: "en" covers "en0" and "enp3s0", while "tun" does not
// cover "utun0", which is why the tables list both. An empty name matches none of the tables.
template <std::size_t N>
bool starts_with_any(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_loopback(const SocketAddress& address) {
  if (address.is_v4()) return address.ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address.ip == kV6Loopback;
}

// IPv4, not 0.0.0.0, not multicast (first octet 224 to 239).
bool is_unicast_v4(const SocketAddress& address) {
  return address.is_v4() && address.v4_bits() != 0 && !(address.ip[0] >= 224 && address.ip[0] <= 239);
}

bool is_private_v4(const SocketAddress& address) {
  const auto a = address.ip[0];
  const auto b = address.ip[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool is_shared_v4(const SocketAddress& address) {  // 100.64.0.0/10
  return address.ip[0] == 100 && address.ip[1] >= 64 && address.ip[1] <= 127;
}

bool is_link_local_v4(const SocketAddress& address) {
  return address.ip[0] == 169 && address.ip[1] == 254;
}

// Name prefixes the link classifier marks with kRankExcluded. They are tested before the secondary
// and primary tables.
constexpr std::array<std::string_view, 13> kLinkExcluded = {
    "rmnet", "ccmni", "seth", "pdp", "tun", "ppp", "p2p", "dummy", "utun", "ipsec", "awdl", "llw", "anpi"};
constexpr std::array<std::string_view, 7> kSecondary = {"ap", "swlan", "rndis", "usb", "ncm", "bt-pan", "bridge"};
constexpr std::array<std::string_view, 3> kPrimary = {"wlan", "eth", "en"};
// Tunnel-like prefixes that relay links keep at rank 2. Several of them, such as "tun" and "ppp",
// are excluded for direct links.
constexpr std::array<std::string_view, 13> kRelayTunnels = {
    "tun", "utun", "ppp", "ipsec", "wg", "tailscale", "zt", "tap", "veth", "virbr", "vmnet", "docker", "podman"};
constexpr std::array<std::string_view, 9> kRelayDropped = {
    "rmnet", "ccmni", "seth", "pdp", "p2p", "dummy", "awdl", "llw", "anpi"};

RankedAddress with_port(const SocketAddress& address, std::uint16_t port, std::uint8_t rank) {
  SocketAddress out = address;
  out.port = port;
  return RankedAddress{out, rank};
}

bool address_less(const SocketAddress& a, const SocketAddress& b) {
  if (a.v4_bits() != b.v4_bits()) return a.v4_bits() < b.v4_bits();
  return a.port < b.port;
}

// Keeps the first copy of each address, so the input must already be sorted for the best rank to
// survive. Equal addresses may carry different ranks and need not be neighbours, hence the search
// through all kept items.
std::vector<RankedAddress> dedupe_and_cap(std::vector<RankedAddress> list) {
  std::vector<RankedAddress> out;
  for (auto& item : list) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const RankedAddress& kept) { return kept.address == item.address; });
    if (!seen) out.push_back(item);
    if (out.size() == kMaxLinkAddresses) break;
  }
  return out;
}

// Shared walk for both classifiers. Results keep the order of the entries, and an entry for which
// the classifier returns nullopt leaves no trace.
template <class Classifier>
std::vector<RankedAddress> collect(std::span<const InterfaceEntry> entries, std::uint16_t port,
                                   Classifier classify) {
  std::vector<RankedAddress> out;
  for (const auto& entry : entries) {
    if (!entry.running || is_loopback(entry.address)) continue;
    if (auto ranked = classify(port, entry)) out.push_back(*ranked);
  }
  return out;
}

}  // namespace

// Has two ways to reject: an address that is not unicast IPv4 gives nullopt and vanishes, while an
// unsuitable interface gives kRankExcluded and stays in the collected list until
// rank_connect_link_addresses erases it. Public and link-local addresses are accepted here. For
// example, "wlan0" gets 0, "ap0" gets 1, "br0" gets 2 and "rmnet0" is excluded.
std::optional<RankedAddress> classify_interface_name_for_link(std::uint16_t port, const InterfaceEntry& entry) {
  if (!is_unicast_v4(entry.address)) return std::nullopt;
  if (entry.point_to_point) return with_port(entry.address, port, kRankExcluded);
  if (entry.name.empty()) return with_port(entry.address, port, 2);
  const std::string name = ascii_lower(entry.name);
  if (starts_with_any(name, kLinkExcluded)) return with_port(entry.address, port, kRankExcluded);
  // Must come before the primary table, whose "wlan" prefix would give rank 0. The match is exact,
  // so "wlan10" still ranks 0.
  if (name == "wlan1") return with_port(entry.address, port, 1);
  if (starts_with_any(name, kSecondary)) return with_port(entry.address, port, 1);
  if (starts_with_any(name, kPrimary)) return with_port(entry.address, port, 0);
  return with_port(entry.address, port, 2);
}

std::optional<RankedAddress> classify_interface_name(std::uint16_t port, const InterfaceEntry& entry) {
  const auto& address = entry.address;
  if (!is_unicast_v4(address) || is_link_local_v4(address)) return std::nullopt;
  if (!is_private_v4(address) && !is_shared_v4(address)) return std::nullopt;
  const std::string name = ascii_lower(entry.name);
  // Tested before the point-to-point flag because tunnel interfaces often carry that flag; in the
  // other order they would be dropped.
  if (starts_with_any(name, kRelayTunnels)) return with_port(address, port, 2);
  if (entry.point_to_point) return std::nullopt;
  if (starts_with_any(name, kRelayDropped)) return std::nullopt;
  if (name == "wlan1") return with_port(address, port, 1);
  if (starts_with_any(name, kSecondary)) return with_port(address, port, 1);
  if (starts_with_any(name, kPrimary)) return with_port(address, port, 0);
  return with_port(address, port, 3);
}

std::vector<RankedAddress> collect_interface_addresses(std::span<const InterfaceEntry> entries,
                                                       std::uint16_t port) {
  return collect(entries, port, classify_interface_name_for_link);
}

std::vector<RankedAddress> collect_relay_link_addresses(std::span<const InterfaceEntry> entries,
                                                        std::uint16_t port) {
  return collect(entries, port, classify_interface_name);
}

CodeResult<std::vector<RankedAddress>> rank_connect_link_addresses(std::span<const InterfaceEntry> entries,
                                                                   std::uint16_t port) {
  auto list = collect_interface_addresses(entries, port);
  // Erased before the cap, so excluded addresses take no slots and a list made up of them alone
  // ends in no_local_address.
  std::erase_if(list, [](const RankedAddress& a) { return a.rank == kRankExcluded; });
  std::stable_sort(list.begin(), list.end(), [](const RankedAddress& a, const RankedAddress& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const bool pa = is_private_v4(a.address);
    const bool pb = is_private_v4(b.address);
    if (pa != pb) return pa;
    return address_less(a.address, b.address);
  });
  list = dedupe_and_cap(std::move(list));
  if (list.empty()) return fail(code_failure(codes::no_local_address));
  return list;
}

// Needs no erase step, since the relay classifier never returns kRankExcluded. Private and shared
// addresses of the same rank are ordered by address alone.
CodeResult<std::vector<RankedAddress>> rank_relay_link_addresses(std::span<const InterfaceEntry> entries,
                                                                 std::uint16_t port) {
  auto list = collect_relay_link_addresses(entries, port);
  std::stable_sort(list.begin(), list.end(), [](const RankedAddress& a, const RankedAddress& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return address_less(a.address, b.address);
  });
  list = dedupe_and_cap(std::move(list));
  if (list.empty()) return fail(code_failure(codes::no_local_address));
  return list;
}

// Yields one entry per address, so an interface with several addresses appears several times.
// Interfaces that are not running are kept with their flag; collect() skips them later.
CodeResult<std::vector<InterfaceEntry>> read_system_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(code_failure(codes::interfaces_unavailable));
  std::vector<InterfaceEntry> entries;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    auto address = SocketAddress::from_sockaddr(it->ifa_addr);
    // Entries whose address does not convert to a SocketAddress are skipped, not treated as a
    // failure.
    if (!address) continue;
    address->port = 0;
    entries.push_back(InterfaceEntry{it->ifa_name ? it->ifa_name : "", *address,
                                     (it->ifa_flags & IFF_RUNNING) != 0,
                                     (it->ifa_flags & IFF_POINTOPOINT) != 0});
  }
  ::freeifaddrs(head);
  return entries;
}

// Returns the unsorted, uncapped list, which may hold duplicates and addresses ranked
// kRankExcluded. Unlike the two functions below, it succeeds with an empty list.
CodeResult<std::vector<RankedAddress>> local_interface_addresses(std::uint16_t port) {
  auto entries = read_system_interfaces();
  if (!entries) return fail(std::move(entries).error());
  return collect_interface_addresses(*entries, port);
}

CodeResult<std::vector<RankedAddress>> connect_link_addresses(std::uint16_t port) {
  auto entries = read_system_interfaces();
  if (!entries) return fail(std::move(entries).error());
  return rank_connect_link_addresses(*entries, port);
}

CodeResult<std::vector<RankedAddress>> relay_link_addresses(std::uint16_t port) {
  auto entries = read_system_interfaces();
  if (!entries) return fail(std::move(entries).error());
  return rank_relay_link_addresses(*entries, port);
}

bool is_self_route(Engine& engine, const PeerRoute& route) {
  if (route.expected_peer.tag == ExpectedPeer::Tag::DeviceId &&
      route.expected_peer.device_id == engine.identity().device.device_id()) {
    return true;
  }
  const std::uint16_t bound = engine.listener.port.load();
  // A bound port of 0 means there is none to compare with, so the fallback port stands in.
  const std::uint16_t port = bound != 0 ? bound : engine.listener.fallback_port.load();
  std::vector<SocketAddress> endpoints;
  // A failed read is tolerated: the check then goes on with the loopback endpoint alone.
  if (auto interfaces = read_system_interfaces()) {
    for (const auto& entry : *interfaces) {
      SocketAddress endpoint = entry.address;
      // Entries come with port 0, so without this they could not equal a candidate that has a real
      // port.
      endpoint.port = port;
      endpoints.push_back(endpoint);
    }
  }
  endpoints.push_back(SocketAddress::v4({127, 0, 0, 1}, port));
  return std::any_of(route.candidates.begin(), route.candidates.end(), [&](const SocketAddress& candidate) {
    return std::find(endpoints.begin(), endpoints.end(), candidate) != endpoints.end();
  });
}

}  // namespace pelvane::ffi

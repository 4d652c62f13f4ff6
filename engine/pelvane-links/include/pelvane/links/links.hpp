#pragma once
// Signed connect and relay links: "pelvane://connect/" with seven fields and "pelvane://relay/"
// with eight, also accepted inside the https forms on the link host. A link carries a device's
// identity and numeric addresses, is signed with its Ed25519 key, lives at most 600 seconds and
// is at most 2048 bytes. The codec draws no random numbers and reads no clock: callers pass the
// nonce (generate_link_nonce) and the times. Every function is safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/links/link_errors.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kMaxLinkBytes = 2048;
inline constexpr std::uint64_t kMaxLinkLifetimeSeconds = 600;
inline constexpr std::size_t kMaxSocketAddressTextBytes = 96;
inline constexpr std::size_t kMinJoinCodeBytes = 4;

inline constexpr std::string_view kConnectLinkPrefix = "pelvane://connect/";
inline constexpr std::string_view kRelayLinkPrefix = "pelvane://relay/";
// Signing contexts; the terminating zero byte is part of the signed message.
inline constexpr std::string_view kConnectLinkContext{"pelvane-qr-connect-v1\0", 22};
inline constexpr std::string_view kRelayLinkContext{"pelvane-qr-relay-v1\0", 20};

using LinkNonce = std::array<std::uint8_t, 16>;

template <class T>
using LinkResult = Result<T, ConnectionLinkError>;

// A verified connect link. The version (always 1) and the signature are checked, not kept.
struct ConnectLink {
  std::uint64_t expiry = 0;  // Unix seconds
  identity::DeviceId device_id{};
  identity::PublicKey public_key{};
  LinkNonce nonce{};
  std::vector<transport::SocketAddress> addresses;  // 1 to 8, duplicates removed, link order
  bool operator==(const ConnectLink&) const = default;
};

// A verified relay link: the connect fields plus the relay server's join code.
struct RelayLink : ConnectLink {
  std::string join_code;
  bool operator==(const RelayLink&) const = default;
};

enum class LinkKind : std::uint8_t { Connect, Relay };

// The host of the https forms, a build setting (PELVANE_LINK_HOST).
std::string_view link_host();

// Signs a link and returns its first https form ("https://<host>/connect/#..." or
// ".../relay/#..."). Errors: Expired when now is not before expiry, Lifetime when expiry is
// more than 600 s after now, the address errors of validate_link_addresses, InvalidField
// "join_code" (relay), TooLarge past 2048 bytes.
LinkResult<std::string> build_connect_link(const identity::DeviceIdentity& identity, const LinkNonce& nonce,
                                           std::span<const transport::SocketAddress> addresses,
                                           std::uint64_t now, std::uint64_t expiry);
LinkResult<std::string> build_relay_link(const identity::DeviceIdentity& identity, const LinkNonce& nonce,
                                         std::span<const transport::SocketAddress> addresses,
                                         std::string_view join_code, std::uint64_t now, std::uint64_t expiry);

// Parses and verifies a link in any accepted form at `now` (Unix seconds). The first failing
// check decides the error: size, scheme and escapes, field count, version, expiry, device id,
// public key, identity, nonce, addresses, (join code,) signature field, signature.
LinkResult<ConnectLink> parse_connect_link(std::string_view text, std::uint64_t now);
LinkResult<RelayLink> parse_relay_link(std::string_view text, std::uint64_t now);

// True when the text begins with the scheme prefix or one of the two https prefixes of that kind.
bool is_connect_link(std::string_view text);
bool is_relay_link(std::string_view text);

// One numeric socket address typed by the user: 1 to 96 bytes without surrounding white
// space, "IPv4:port" or "[IPv6]:port", unicast with a non-zero port. Errors: InvalidField
// "addresses".
LinkResult<transport::SocketAddress> parse_socket_address(std::string_view text);

// A fresh random nonce; "connection.random_failed" when the random source fails.
CodeResult<LinkNonce> generate_link_nonce();

// ---- inner steps, named for the tests ----

// The scheme form unchanged; an https form as the scheme prefix plus its percent-decoded rest.
// Errors: Scheme; InvalidField "payload" "contains an invalid link escape".
LinkResult<std::string> canonicalize_link(std::string_view text, LinkKind kind);

// The context label (zero byte included) followed by the text.
Bytes signed_link_message(std::string_view context, std::string_view text);

// Verifies the signature over the context and the canonical text before its last "/".
// Errors: InvalidField "payload" "signature separator is missing"; Tampered.
LinkResult<void> verify_link_signature(std::string_view canonical, std::string_view context,
                                       const identity::PublicKey& public_key,
                                       const identity::Signature& signature);

// An optional "+" and decimal digits fitting 64 bits. Error: InvalidField "expiry".
LinkResult<std::uint64_t> parse_link_expiry(std::string_view field);

// Comma-separated numeric socket addresses, then validate_link_addresses.
LinkResult<std::vector<transport::SocketAddress>> parse_link_addresses(std::string_view field);

// 1 to 8 addresses, each unicast (not unspecified, not multicast) with a non-zero port;
// repeats dropped, first kept, order unchanged.
LinkResult<std::vector<transport::SocketAddress>> validate_link_addresses(
    std::span<const transport::SocketAddress> addresses);

// ---- routes built from a link ----

// The link's addresses that a route may dial, in link order: loopback addresses (127.0.0.0/8,
// ::1 and their IPv4-mapped forms, ::ffff:0.0.0.0) are left out, so a crafted link cannot make
// this engine dial its own machine.
std::vector<ConnectionCandidate> connect_link_candidates(const ConnectLink& link);

// A route to the link's device: the candidates above, no relay routes, expecting its device id.
PeerRoute connect_link_route(const ConnectLink& link);

// The relay link's addresses that a join may dial, by the rule of connect_link_candidates.
std::vector<transport::SocketAddress> relay_link_candidates(const RelayLink& link);

}  // namespace pelvane::ffi

// Signed connect and relay links as a scanned code or a pasted text gives them, and the numeric
// socket addresses a user types.
//
// Input: one mode byte, then the text. Mode bit 0: a relay link instead of a connect link;
// bit 1: sign the text's canonical form again with the fuzz identity before parsing, so that
// mutations get past the signature check; bit 2: also read the text as one typed address.
//
// Properties beside "no crash, no leak, no undefined behaviour":
//  - an accepted link has 1 to 8 distinct unicast addresses with ports, a device id that is
//    its key's, an expiry within the lifetime, and (relay) a well-formed join code;
//  - a link of the fuzz identity that is accepted builds again from its fields and parses
//    to the same link;
//  - a canonical form canonicalizes to itself; an accepted text is recognised as its kind;
//  - an accepted typed address prints as text that reads back as the same address, and the
//    transport's parser reads the typed text the same way.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/links/local_addresses.hpp"

using namespace pelvane;
using namespace pelvane::ffi;
using pelvane::fuzz::require;
using transport::SocketAddress;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

const identity::DeviceIdentity& fuzz_identity() {
  static const identity::DeviceIdentity identity = *identity::identity_from_pkcs8(fuzz::ed25519_v1_document(0x40));
  return identity;
}

// The canonical text with its signature replaced by the fuzz identity's; the text unchanged
// when it has no canonical form.
std::string signed_again(std::string_view text, LinkKind kind) {
  auto canonical = canonicalize_link(text, kind);
  if (!canonical) return std::string(text);
  const auto slash = canonical->rfind('/');
  const std::string body = canonical->substr(0, slash + 1);
  const auto context = kind == LinkKind::Connect ? kConnectLinkContext : kRelayLinkContext;
  const auto signature = identity::sign_with_identity(
      fuzz_identity(), signed_link_message(context, std::string_view(body).substr(0, body.size() - 1)));
  return body + to_hex(signature);
}

void check_link(const ConnectLink& link) {
  require(!link.addresses.empty() && link.addresses.size() <= kMaxLinkAddresses, "1 to 8 addresses");
  for (std::size_t i = 0; i < link.addresses.size(); ++i) {
    const auto& address = link.addresses[i];
    require(address.port != 0, "addresses have ports");
    require(std::find(link.addresses.begin(), link.addresses.begin() + static_cast<std::ptrdiff_t>(i), address) ==
                link.addresses.begin() + static_cast<std::ptrdiff_t>(i),
            "addresses are distinct");
  }
  require(validate_link_addresses(link.addresses).ok(), "kept addresses pass the address rules");
  require(link.expiry > kNow && link.expiry - kNow <= kMaxLinkLifetimeSeconds, "the expiry is within the lifetime");
  require(identity::device_id_from_public_key(link.public_key) == link.device_id, "the device id is the key's");
  for (const auto& candidate : connect_link_candidates(link)) {
    require(std::find(link.addresses.begin(), link.addresses.end(), candidate) != link.addresses.end(),
            "candidates come from the link");
  }
}

template <class Link, class Parse, class Build>
void check_kind(std::string_view text, LinkKind kind, Parse parse, Build build) {
  if (auto canonical = canonicalize_link(text, kind)) {
    auto again = canonicalize_link(*canonical, kind);
    require(again && *again == *canonical, "a canonical form is its own canonical form");
  }
  auto parsed = parse(text, kNow);
  if (!parsed) return;
  require(kind == LinkKind::Connect ? is_connect_link(text) : is_relay_link(text), "an accepted link is of its kind");
  const Link& link = *parsed;
  check_link(link);
  if (link.public_key != fuzz_identity().public_key()) return;
  auto rebuilt = build(link);
  require(rebuilt.ok(), "an accepted link builds again");
  auto reparsed = parse(*rebuilt, kNow);
  require(reparsed && *reparsed == link, "a rebuilt link parses to the same link");
}

void check_typed_address(std::string_view text) {
  auto address = parse_socket_address(text);
  if (!address) return;
  auto printed = parse_socket_address(address->to_string());
  require(printed && *printed == *address, "a typed address prints as text that reads back");
  auto transport_read = SocketAddress::parse(text);
  require(transport_read && *transport_read == *address, "the transport reads a typed address the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const LinkKind kind = (mode & 1) ? LinkKind::Relay : LinkKind::Connect;
  const std::string text = (mode & 2) ? signed_again(input, kind) : std::string(input);

  if (kind == LinkKind::Connect) {
    check_kind<ConnectLink>(text, kind, parse_connect_link, [](const ConnectLink& link) {
      return build_connect_link(fuzz_identity(), link.nonce, link.addresses, kNow, link.expiry);
    });
  } else {
    check_kind<RelayLink>(text, kind, parse_relay_link, [](const RelayLink& link) {
      return build_relay_link(fuzz_identity(), link.nonce, link.addresses, link.join_code, kNow, link.expiry);
    });
  }
  if (mode & 4) check_typed_address(input);
  return 0;
}

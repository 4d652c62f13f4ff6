/*
 * Checks and converts the values that make up a discovery record, with no state kept between
 * calls. Failures are DiscoveryError values: invalid_field pairs a field path with a fixed reason,
 * while discovery_provider_error wraps text from the responder after bounding its size.
 * validate_observation applies the text, capability and address predicates in a set order and
 * stops at the first rule broken. The id helpers shorten a 32-byte device id to a PeerId and carry
 * it to and from the hexadecimal form used in TXT records.
 */
#include "pelvane/discovery/records.hpp"

#include <algorithm>
#include <tuple>

#include "pelvane/base/hex.hpp"
#include "pelvane/discovery/codes.hpp"

namespace pelvane::discovery {

DiscoveryError DiscoveryError::invalid_field(std::string_view field, std::string_view reason) {
  return {Kind::InvalidField, {}, {}, std::string(field), std::string(reason)};
}

std::string_view DiscoveryError::code() const {
  switch (kind) {
    case Kind::Provider: return codes::provider;
    case Kind::InvalidField: return codes::invalid_field;
    case Kind::DeviceLimit: return codes::device_limit;
    case Kind::InstanceLimit: return codes::instance_limit;
  }
  // Reached only if kind holds a value outside the four cases, and still gives the caller a usable
  // code.
  return codes::provider;
}

std::string DiscoveryError::detail() const {
  switch (kind) {
    case Kind::Provider: return operation + ": " + message;
    case Kind::InvalidField: return field + ": " + reason;
    // The two limit kinds carry no text of their own, so callers get an empty detail and rely on
    // code().
    default: return {};
  }
}

DiscoveryError discovery_provider_error(std::string_view operation, std::string_view responder_text) {
  // The bound counts bytes, so the cut can land inside a multi-byte character. When the text fits,
  // cut equals its size, nothing is split and the loop below does not run.
  std::size_t cut = std::min(responder_text.size(), kProviderMessageBytes);
  // Back off to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && cut < responder_text.size() &&
         (static_cast<unsigned char>(responder_text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return {DiscoveryError::Kind::Provider, std::string(operation), std::string(responder_text.substr(0, cut)), {}, {}};
}

namespace {

bool bounded_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

constexpr std::string_view kBoundedText = "must be bounded, non-empty UTF-8 without NUL";

}  // namespace

// Leaving the comma out of the allowed set matters, because capability words travel joined by
// commas and must split back unchanged.
bool is_capability_word(std::string_view word) {
  if (word.empty() || word.size() > kMaxCapabilityBytes) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_unroutable_ip(const SocketAddress& address) {
  const auto& ip = address.ip;
  if (address.is_v4()) {
    return ip[0] == 127 || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || (ip[0] >= 224 && ip[0] <= 239);
  }
  if (ip[0] == 0xff) return true;
  // Tests the first fifteen bytes, so the last byte alone then tells :: (0) and ::1 (1) from other
  // addresses.
  const bool leading_zero = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return leading_zero && (ip[15] == 0 || ip[15] == 1);
}

// The order of the checks decides which field is reported when several are bad. The ttl comes
// before the look at each address, so a zero ttl with a loopback address is reported as a ttl
// error.
DiscoveryResult<void> validate_observation(const DiscoveryObservation& observation) {
  if (!bounded_text(observation.instance, kMaxInstanceBytes)) {
    return fail(DiscoveryError::invalid_field("observation.instance", kBoundedText));
  }
  if (!bounded_text(observation.display_name, kMaxDisplayNameBytes)) {
    return fail(DiscoveryError::invalid_field("observation.display_name", kBoundedText));
  }
  if (observation.capabilities.size() > kMaxCapabilities ||
      !std::all_of(observation.capabilities.begin(), observation.capabilities.end(),
                   [](const std::string& word) { return is_capability_word(word); })) {
    return fail(DiscoveryError::invalid_field("observation.capabilities",
                                              "contains too many, empty, or oversized values"));
  }
  if (observation.addresses.empty() || observation.addresses.size() > kMaxAddresses) {
    return fail(DiscoveryError::invalid_field("observation.addresses",
                                              "must contain a bounded non-empty address list"));
  }
  if (observation.ttl < kMinTtl || observation.ttl > kMaxTtl) {
    return fail(DiscoveryError::invalid_field("observation.ttl", "must be within 1..=300 seconds"));
  }
  for (const auto& address : observation.addresses) {
    if (address.port == 0 || is_unroutable_ip(address)) {
      return fail(DiscoveryError::invalid_field("observation.addresses",
                                                "contains an unroutable address or zero port"));
    }
  }
  return {};
}

std::string sanitize_instance_label(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (char c : text) {
    // Kept characters are all ASCII, so the byte count equals the character count. Text with no
    // allowed character gives an empty result, which callers must handle.
    if (out.size() >= max_chars) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

PeerId peer_id_from_device_id(const std::array<std::uint8_t, 32>& device_id) {
  PeerId peer_id{};
  std::copy_n(device_id.begin(), peer_id.size(), peer_id.begin());
  return peer_id;
}

std::string device_id_to_hex(const PeerId& peer_id) { return to_hex(ByteView(peer_id.data(), peer_id.size())); }

DiscoveryResult<PeerId> parse_txt_device_id(std::string_view text) {
  // Length is tested first, so 31 valid digits get the length reason, while 32 characters with an
  // upper-case A get the character reason.
  if (text.size() != 32) {
    return fail(DiscoveryError::invalid_field("txt.id", "must contain 128 bits of lowercase hexadecimal"));
  }
  auto parsed = parse_hex_array<16>(text);
  if (!parsed) return fail(DiscoveryError::invalid_field("txt.id", "contains a non-lowercase-hex character"));
  return *parsed;
}

// Compares field by field from the family down, so two addresses are equivalent only when all five
// fields match.
bool natural_less(const SocketAddress& a, const SocketAddress& b) {
  return std::tie(a.family, a.ip, a.port, a.flowinfo, a.scope_id) <
         std::tie(b.family, b.ip, b.port, b.flowinfo, b.scope_id);
}

}  // namespace pelvane::discovery

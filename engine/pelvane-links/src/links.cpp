/*
 * Builds, parses and verifies signed links, and picks the addresses of a link that may be dialled.
 * Both kinds share build_link and parse_link; a null join code pointer marks a connect link.
 * Building signs the unescaped scheme form and then writes the https form; parsing first turns
 * either form back into that scheme form, splits it at "/", checks the fields in order and
 * verifies the signature last. Addresses from both directions pass through
 * validate_link_addresses. The functions keep no state between calls, and loopback addresses are
 * dropped only when candidates are taken from a parsed link.
 */
#include "pelvane/links/links.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/protocol/validation.hpp"

#ifndef PELVANE_LINK_HOST
#error "PELVANE_LINK_HOST is set by the build"
#endif

namespace pelvane::ffi {

namespace {

using transport::SocketAddress;

namespace fields {
// The names and reasons travel inside ConnectionLinkError as string views, so they need static
// storage. link_error_code compares against "addresses", so changing that text changes the
// reported code.
constexpr std::string_view payload = "payload";
constexpr std::string_view expiry = "expiry";
constexpr std::string_view device_id = "device_id";
constexpr std::string_view public_key = "public_key";
constexpr std::string_view nonce = "nonce";
constexpr std::string_view signature = "signature";
constexpr std::string_view addresses = "addresses";
constexpr std::string_view join_code = "join_code";
}  // namespace fields

namespace reasons {
constexpr std::string_view invalid_escape = "contains an invalid link escape";
constexpr std::string_view seven_fields = "must contain exactly seven canonical fields";
constexpr std::string_view eight_fields = "must contain exactly eight canonical fields";
constexpr std::string_view no_separator = "signature separator is missing";
constexpr std::string_view not_unsigned = "must be an unsigned decimal integer";
constexpr std::string_view hex_length = "has an invalid hexadecimal length";
constexpr std::string_view hex_character = "contains a non-lowercase-hex character";
constexpr std::string_view invalid_address = "contains an invalid numeric address";
constexpr std::string_view address_count = "address count must be within 1..=8";
constexpr std::string_view not_unicast = "must use a unicast numeric IP and non-zero port";
constexpr std::string_view unbounded_address = "must be a bounded numeric socket address";
constexpr std::string_view address_form = "must use IPv4:port or [IPv6]:port";
constexpr std::string_view bad_join_code = "must be 4..=64 printable ASCII bytes without slashes";
}  // namespace reasons

constexpr std::string_view kHttpsScheme = "https://";

ConnectionLinkError invalid(std::string_view field, std::string_view reason) {
  return ConnectionLinkError::invalid_field(field, reason);
}

ConnectionLinkError of(ConnectionLinkErrorKind kind) { return ConnectionLinkError::of(kind); }

std::string_view scheme_prefix(LinkKind kind) {
  return kind == LinkKind::Connect ? kConnectLinkPrefix : kRelayLinkPrefix;
}

std::string_view context_label(LinkKind kind) {
  return kind == LinkKind::Connect ? kConnectLinkContext : kRelayLinkContext;
}

// "/connect" or "/relay": the https forms append "/#" or "#".
std::string https_path(LinkKind kind) {
  return std::string(kHttpsScheme) + std::string(link_host()) +
         (kind == LinkKind::Connect ? "/connect" : "/relay");
}

// The length of the https prefix that text starts with, or 0.
std::size_t https_prefix_length(std::string_view text, LinkKind kind) {
  const std::string path = https_path(kind);
  if (!text.starts_with(path)) return 0;
  // The path must be followed directly by the fragment mark, so "/connectx#" and "/connect?a#"
  // both give 0.
  const std::string_view tail = text.substr(path.size());
  if (tail.starts_with("/#")) return path.size() + 2;
  if (tail.starts_with("#")) return path.size() + 1;
  return 0;
}

bool is_link_of(std::string_view text, LinkKind kind) {
  return text.starts_with(scheme_prefix(kind)) || https_prefix_length(text, kind) != 0;
}

// The range leaves out the space (0x20), control bytes and everything above 0x7e. The unsigned
// parameter matters, because a plain char may be negative.
bool printable(unsigned char byte) { return byte >= 0x21 && byte <= 0x7e; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digits(std::string_view text) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional "+" and at least one decimal digit, fitting T.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  // Only one sign is removed, so "++1" fails the digit test, as "-1" does.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!is_digits(text)) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not ensure a fit: "65536" for a 16-bit T sets an error code here and yields
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::size_t N>
LinkResult<std::array<std::uint8_t, N>> parse_hex_field(std::string_view text, std::string_view field) {
  // The length is tested first so that it gets its own reason; a 32-byte field needs exactly 64
  // characters.
  if (text.size() != 2 * N) return fail(invalid(field, reasons::hex_length));
  auto bytes = parse_hex_array<N>(text);
  if (!bytes) return fail(invalid(field, reasons::hex_character));
  return *bytes;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, which fits the unsigned value, so the from_chars result needs
  // no check. "00080" is accepted as 80, and 70000 is refused by the range test below.
  if (!is_digits(text) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" with an optional numeric scope id ("%N") inside the brackets.
// Interface names are not looked up: the text may come from another machine.
std::optional<SocketAddress> parse_numeric_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The colon must follow the bracket at once, so "[::1]" and "[::1]80" are refused. For
    // "[::1]:" the port text is empty and parse_port yields nothing.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1.
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope_id = 0;
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      const std::string_view scope = host.substr(percent + 1);
      // Digits are tested first because parse_plus_decimal alone would also take "%+1".
      auto parsed = is_digits(scope) ? parse_plus_decimal<std::uint32_t>(scope) : std::nullopt;
      if (!parsed) return std::nullopt;
      scope_id = *parsed;
      host = host.substr(0, percent);
    }
    if (!port || host.empty() || host.size() > INET6_ADDRSTRLEN) return std::nullopt;
    in6_addr raw{};
    // inet_pton needs a zero-terminated string, which a view does not promise, hence the copy.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &raw) != 1) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &raw, bytes.size());
    return SocketAddress::v6(bytes, *port, 0, scope_id);
  }
  // Splitting at the first colon also turns away IPv6 without brackets: "2001:db8::1:80" leaves
  // "db8::1:80" as the port text, which is not all digits.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port || host.empty() || host.size() > INET_ADDRSTRLEN) return std::nullopt;
  in_addr raw{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &raw) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  // inet_pton writes network byte order, so a plain copy puts the first octet of the dotted text
  // at index 0, where dials_own_machine looks for 127.
  std::memcpy(octets.data(), &raw, octets.size());
  return SocketAddress::v4(octets, *port);
}

bool is_unicast_with_port(const SocketAddress& address) {
  if (address.port == 0) return false;
  if (address.is_v4()) {
    const std::uint32_t bits = address.v4_bits();
    return bits != 0 && (bits >> 28) != 0xe;
  }
  const bool unspecified = std::all_of(address.ip.begin(), address.ip.end(), [](std::uint8_t b) { return b == 0; });
  // IPv6 multicast addresses are those whose first byte is 0xff.
  return !unspecified && address.ip[0] != 0xff;
}

LinkResult<void> check_join_code(std::string_view code) {
  const bool valid = code.size() >= kMinJoinCodeBytes && code.size() <= protocol::kMaxJoinCodeBytes &&
                     std::all_of(code.begin(), code.end(), [](char c) {
                       // A "/" in the code would be split as a further field, and the link would
                       // then fail its field count.
                       return printable(static_cast<unsigned char>(c)) && c != '/';
                     });
  if (!valid) return fail(invalid(fields::join_code, reasons::bad_join_code));
  return {};
}

std::string join_addresses(std::span<const SocketAddress> addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ',';
    out += address.to_string();
  }
  return out;
}

// Keeps empty pieces, so n slashes give n + 1 pieces and "a//b" gives three. The views point into
// the text passed in, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

// The canonical text escaped for the https form: "%" is the only byte that decoding changes.
std::string escape_for_https(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without this a join code "a%41" would decode to "aA" and the signature would no longer
    // match. Escaped as "a%2541" it decodes back to "a%41".
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

LinkResult<std::string> build_link(LinkKind kind, const identity::DeviceIdentity& identity, const LinkNonce& nonce,
                                   std::span<const SocketAddress> addresses, const std::string_view* join_code,
                                   std::uint64_t now, std::uint64_t expiry) {
  // This test must come before the subtraction below, which would wrap for an expiry in the past.
  // With now at 1000, an expiry of 1600 passes and 1601 is a Lifetime error.
  if (now >= expiry) return fail(of(ConnectionLinkErrorKind::Expired));
  if (expiry - now > kMaxLinkLifetimeSeconds) return fail(of(ConnectionLinkErrorKind::Lifetime));
  auto validated = validate_link_addresses(addresses);
  if (!validated) return fail(std::move(validated).error());
  if (join_code != nullptr) {
    if (auto checked = check_join_code(*join_code); !checked) return fail(checked.error());
  }
  std::string canonical(scheme_prefix(kind));
  // The field order here must match the indexes that parse_link reads, with the version first. The
  // addresses are the validated list, so repeats are already gone from the signed text.
  canonical += "1/" + std::to_string(expiry) + "/" + to_hex(identity.device_id()) + "/" +
               to_hex(identity.public_key()) + "/" + to_hex(nonce) + "/" + join_addresses(*validated);
  if (join_code != nullptr) canonical += "/" + std::string(*join_code);
  // The signature covers the scheme prefix and the unescaped fields, because that is the text the
  // parser has after canonicalize_link.
  const auto signature = identity::sign_with_identity(identity, signed_link_message(context_label(kind), canonical));
  // The signature is appended after escaping, since hexadecimal digits contain no "%".
  std::string link = https_path(kind) + "/#" + escape_for_https(canonical.substr(scheme_prefix(kind).size())) +
                     "/" + to_hex(signature);
  // Measured on the finished link, because each escaped "%" takes three bytes and the signature
  // adds 128 characters.
  if (link.size() > kMaxLinkBytes) return fail(of(ConnectionLinkErrorKind::TooLarge));
  return link;
}

// Checks every field in order; fills `link` and, for relay links, `join_code`.
LinkResult<void> parse_link(LinkKind kind, std::string_view text, std::uint64_t now, ConnectLink& link,
                            std::string* join_code) {
  if (text.size() > kMaxLinkBytes) return fail(of(ConnectionLinkErrorKind::TooLarge));
  auto canonical = canonicalize_link(text, kind);
  if (!canonical) return fail(std::move(canonical).error());
  // The pieces are views into *canonical, which must stay alive and unchanged until the join code
  // is copied out at the end.
  const auto pieces = split_fields(std::string_view(*canonical).substr(scheme_prefix(kind).size()));
  // The count includes the version and the signature, and it makes the fixed indexes used below
  // valid.
  const std::size_t field_count = kind == LinkKind::Connect ? 7 : 8;
  if (pieces.size() != field_count) {
    return fail(invalid(fields::payload, kind == LinkKind::Connect ? reasons::seven_fields : reasons::eight_fields));
  }

  const auto version = parse_plus_decimal<std::uint16_t>(pieces[0]);
  if (!version) return fail(ConnectionLinkError::bad_version(0));
  if (*version != 1) return fail(ConnectionLinkError::bad_version(*version));

  auto expiry = parse_link_expiry(pieces[1]);
  if (!expiry) return fail(std::move(expiry).error());
  if (*expiry <= now) return fail(of(ConnectionLinkErrorKind::Expired));
  // The limit is applied again on reading, so a link signed with a longer lifetime is refused
  // until its expiry is at most 600 seconds away. The Expired test above keeps the subtraction
  // from wrapping.
  if (*expiry - now > kMaxLinkLifetimeSeconds) return fail(of(ConnectionLinkErrorKind::Lifetime));

  auto device_id = parse_hex_field<32>(pieces[2], fields::device_id);
  if (!device_id) return fail(std::move(device_id).error());
  auto public_key = parse_hex_field<32>(pieces[3], fields::public_key);
  if (!public_key) return fail(std::move(public_key).error());
  // The signature shows only that the holder of the link's key signed it. This check ties the
  // device id to that key; without it a link could name one device and carry the key of another.
  if (identity::device_id_from_public_key(*public_key) != *device_id) {
    return fail(of(ConnectionLinkErrorKind::IdentityMismatch));
  }
  auto nonce = parse_hex_field<16>(pieces[4], fields::nonce);
  if (!nonce) return fail(std::move(nonce).error());
  auto addresses = parse_link_addresses(pieces[5]);
  if (!addresses) return fail(std::move(addresses).error());
  if (join_code != nullptr) {
    // Index 6 is the join code only in a relay link, so callers must pass a non-null pointer
    // together with LinkKind::Relay and null with Connect.
    if (auto checked = check_join_code(pieces[6]); !checked) return fail(checked.error());
  }
  // The last piece is index 6 in a connect link and index 7 in a relay link.
  auto signature = parse_hex_field<64>(pieces.back(), fields::signature);
  if (!signature) return fail(std::move(signature).error());
  // Verification runs over the received text and not over a rebuilt one, so spellings such as "+1"
  // for the version, or repeated addresses, still match what was signed.
  if (auto verified = verify_link_signature(*canonical, context_label(kind), *public_key, *signature); !verified) {
    return fail(verified.error());
  }

  // The outputs are written only after the last check has passed, so a failure leaves them as the
  // caller set them.
  link.expiry = *expiry;
  link.device_id = *device_id;
  link.public_key = *public_key;
  link.nonce = *nonce;
  link.addresses = std::move(addresses).value();
  if (join_code != nullptr) *join_code = std::string(pieces[6]);
  return {};
}

// Addresses that lead back to this machine whatever the link says.
bool dials_own_machine(const SocketAddress& address) {
  if (address.is_v4()) return address.ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (address.ip == v6_loopback) return true;
  static constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address has ten zero bytes and two 0xff bytes before the IPv4 octets, so the
  // octets start at index 12.
  if (!std::equal(mapped.begin(), mapped.end(), address.ip.begin())) return false;
  const bool unspecified = address.ip[12] == 0 && address.ip[13] == 0 && address.ip[14] == 0 && address.ip[15] == 0;
  return address.ip[12] == 127 || unspecified;
}

}  // namespace

std::string_view link_host() { return PELVANE_LINK_HOST; }

LinkResult<std::string> build_connect_link(const identity::DeviceIdentity& identity, const LinkNonce& nonce,
                                           std::span<const SocketAddress> addresses, std::uint64_t now,
                                           std::uint64_t expiry) {
  return build_link(LinkKind::Connect, identity, nonce, addresses, nullptr, now, expiry);
}

LinkResult<std::string> build_relay_link(const identity::DeviceIdentity& identity, const LinkNonce& nonce,
                                         std::span<const SocketAddress> addresses, std::string_view join_code,
                                         std::uint64_t now, std::uint64_t expiry) {
  return build_link(LinkKind::Relay, identity, nonce, addresses, &join_code, now, expiry);
}

LinkResult<ConnectLink> parse_connect_link(std::string_view text, std::uint64_t now) {
  ConnectLink link;
  if (auto parsed = parse_link(LinkKind::Connect, text, now, link, nullptr); !parsed) return fail(parsed.error());
  return link;
}

LinkResult<RelayLink> parse_relay_link(std::string_view text, std::uint64_t now) {
  RelayLink link;
  // The relay link is filled through its ConnectLink base, and the join code goes through a
  // separate pointer.
  if (auto parsed = parse_link(LinkKind::Relay, text, now, link, &link.join_code); !parsed) {
    return fail(parsed.error());
  }
  return link;
}

bool is_connect_link(std::string_view text) { return is_link_of(text, LinkKind::Connect); }

bool is_relay_link(std::string_view text) { return is_link_of(text, LinkKind::Relay); }

LinkResult<SocketAddress> parse_socket_address(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  // The emptiness test comes first because front and back need at least one character. White space
  // further inside is left to the address parser.
  const bool trimmed = !text.empty() && kWhiteSpace.find(text.front()) == std::string_view::npos &&
                       kWhiteSpace.find(text.back()) == std::string_view::npos;
  if (text.empty() || text.size() > kMaxSocketAddressTextBytes || !trimmed) {
    return fail(invalid(fields::addresses, reasons::unbounded_address));
  }
  auto address = parse_numeric_socket_address(text);
  if (!address) return fail(invalid(fields::addresses, reasons::address_form));
  if (!is_unicast_with_port(*address)) return fail(invalid(fields::addresses, reasons::not_unicast));
  return *address;
}

CodeResult<LinkNonce> generate_link_nonce() {
  LinkNonce nonce{};
  // RAND_bytes returns 1 only on success; on any other result the buffer must not be used as a
  // nonce.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail(code_failure(codes::connection_random_failed));
  }
  return nonce;
}

LinkResult<std::string> canonicalize_link(std::string_view text, LinkKind kind) {
  const std::string_view prefix = scheme_prefix(kind);
  // In the scheme form a "%" is an ordinary character, so nothing is decoded and the signature is
  // checked against the text as given.
  if (text.starts_with(prefix)) return std::string(text);
  const std::size_t skip = https_prefix_length(text, kind);
  if (skip == 0) return fail(of(ConnectionLinkErrorKind::Scheme));
  std::string canonical(prefix);
  for (std::size_t i = skip; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      // Both digits must lie inside the text, so a link ending in "%4" gets -1 and is refused.
      const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) return fail(invalid(fields::payload, reasons::invalid_escape));
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". Splitting happens after decoding, so an
      // escaped slash separates fields like a plain one.
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so a literal space and "%20" are refused alike.
    if (!printable(byte)) return fail(invalid(fields::payload, reasons::invalid_escape));
    canonical += static_cast<char>(byte);
  }
  return canonical;
}

Bytes signed_link_message(std::string_view context, std::string_view text) {
  Bytes message;
  message.reserve(context.size() + text.size());
  // Copying by range keeps the zero byte at the end of the context; going through a C string would
  // lose it.
  message.insert(message.end(), context.begin(), context.end());
  message.insert(message.end(), text.begin(), text.end());
  return message;
}

LinkResult<void> verify_link_signature(std::string_view canonical, std::string_view context,
                                       const identity::PublicKey& public_key,
                                       const identity::Signature& signature) {
  // The signature field is hexadecimal and holds no slash, so the last slash marks the end of the
  // signed text.
  const auto slash = canonical.rfind('/');
  if (slash == std::string_view::npos) return fail(invalid(fields::payload, reasons::no_separator));
  const Bytes message = signed_link_message(context, canonical.substr(0, slash));
  if (!identity::verify_ed25519(public_key, message, signature)) return fail(of(ConnectionLinkErrorKind::Tampered));
  return {};
}

LinkResult<std::uint64_t> parse_link_expiry(std::string_view field) {
  auto value = parse_plus_decimal<std::uint64_t>(field);
  if (!value) return fail(invalid(fields::expiry, reasons::not_unsigned));
  return *value;
}

LinkResult<std::vector<SocketAddress>> parse_link_addresses(std::string_view field) {
  std::vector<SocketAddress> parsed;
  // An empty field skips the loop and gets the address count reason. An empty item within a list,
  // as in "a,,b" or after a trailing comma, is an invalid address instead.
  if (!field.empty()) {
    for (;;) {
      const auto comma = field.find(',');
      auto address = parse_numeric_socket_address(field.substr(0, comma));
      if (!address) return fail(invalid(fields::addresses, reasons::invalid_address));
      parsed.push_back(*address);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return validate_link_addresses(parsed);
}

LinkResult<std::vector<SocketAddress>> validate_link_addresses(std::span<const SocketAddress> addresses) {
  // The count is taken before repeats are dropped, so nine copies of one address are refused
  // although one would remain.
  if (addresses.empty() || addresses.size() > kMaxLinkAddresses) {
    return fail(invalid(fields::addresses, reasons::address_count));
  }
  std::vector<SocketAddress> kept;
  for (const auto& address : addresses) {
    // One unusable address refuses the whole list instead of being left out.
    if (!is_unicast_with_port(address)) return fail(invalid(fields::addresses, reasons::not_unicast));
    if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
  }
  return kept;
}

std::vector<ConnectionCandidate> connect_link_candidates(const ConnectLink& link) {
  std::vector<ConnectionCandidate> candidates;
  // Parsing accepts loopback addresses and keeps them in link.addresses, so dialling code must
  // take its list from here. The result is empty when the link holds nothing else.
  for (const auto& address : link.addresses) {
    if (!dials_own_machine(address)) candidates.push_back(address);
  }
  return candidates;
}

// Applies the same filter as connect_link_candidates but returns plain socket addresses, so a
// change to the rule belongs in dials_own_machine.
std::vector<SocketAddress> relay_link_candidates(const RelayLink& link) {
  std::vector<SocketAddress> candidates;
  for (const auto& address : link.addresses) {
    if (!dials_own_machine(address)) candidates.push_back(address);
  }
  return candidates;
}

PeerRoute connect_link_route(const ConnectLink& link) {
  PeerRoute route;
  route.candidates = connect_link_candidates(link);
  // In a link from parse_connect_link this id has been matched to the signing key.
  route.expected_peer = ExpectedPeer::device(link.device_id);
  return route;
}

}  // namespace pelvane::ffi

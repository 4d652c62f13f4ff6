/*
 * Checks how peer links are built, recognised, parsed and refused, and how a parsed link becomes a
 * dial route. Helpers assemble a link field by field and sign it as a peer would, so the table
 * tests can change a field before or after signing. The text runs from slash-joined fields,
 * through a context-prefixed signature, into the parse functions, and one shared checker compares
 * the errors in full. Both device identities live for the whole process and are shared by the
 * tests, while the clock is a fixed number passed in as an argument.
 */
#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/links/links.hpp"

namespace pelvane::ffi {
namespace {

using transport::SocketAddress;
using Kind = ConnectionLinkErrorKind;

// Ten decimal digits matter here: a row in ConnectParseErrorsInCheckOrder overwrites the expiry by
// position and length, so a clock with another digit count would break it.
constexpr std::uint64_t kNow = 1'700'000'000;

// The key pair is generated on the first call and kept for the process, so a link signed in one
// place verifies in another. It differs from run to run, so expected ids, keys and signatures are
// computed from it, not written as literals.
const identity::DeviceIdentity& identity_a() {
  static const identity::DeviceIdentity identity = *identity::generate_identity_key();
  return identity;
}

// A second device for links whose id, key or signer must disagree with the first. It also signs
// the links made by signed_relay.
const identity::DeviceIdentity& identity_b() {
  static const identity::DeviceIdentity identity = *identity::generate_identity_key();
  return identity;
}

SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }

// Fills the nonce with a0, a1, a2 and so on, so its hex form begins "a0a1a2" and a test can search
// for it inside a link.
LinkNonce test_nonce() {
  LinkNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  return nonce;
}

// An empty piece still keeps its separator, so blanking a field leaves the field count unchanged:
// "1", "" and "ab" joined with "/" give "1//ab".
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i == 0 ? "" : std::string(separator)) + pieces[i];
  return out;
}

// The unsigned fields of a connect link of `identity` (version, expiry, id, key, nonce, addresses).
std::vector<std::string> connect_fields(const identity::DeviceIdentity& identity, std::uint64_t expiry = kNow + 300,
                                        std::string addresses = "192.0.2.7:7000,[2001:db8::7]:7000") {
  // Tests replace fields by position: 0 version, 1 expiry, 2 device id, 3 public key, 4 nonce, 5
  // address list. The signature is not among them; signed_text appends it as the last field. A
  // relay link adds its join code at position 6, ahead of the signature.
  return {"1", std::to_string(expiry), to_hex(identity.device_id()), to_hex(identity.public_key()),
          to_hex(test_nonce()), std::move(addresses)};
}

// The length is spelled out because a view made from a plain C string would stop at the zero byte.
// The visible text has 21 characters, so 22 keeps the zero byte that belongs to the signed
// message.
constexpr std::string_view kConnectContext{"pelvane-qr-connect-v1\0", 22};
// 19 characters and the zero byte. It differs from the connect context, so a signature made for
// one kind of link fails for the other.
constexpr std::string_view kRelayContext{"pelvane-qr-relay-v1\0", 20};

// Signs the canonical text of `fields` with `signer` under `context`, as a peer would, and
// returns the scheme form.
std::string signed_text(std::string_view prefix, const std::vector<std::string>& fields,
                        const identity::DeviceIdentity& signer, std::string_view context) {
  // The signature covers the context, the prefix and the joined fields exactly as spelled, but not
  // the slash in front of the signature. Any later change to the text, even "1" to "01", therefore
  // invalidates it.
  const std::string canonical = std::string(prefix) + join(fields, "/");
  const std::string message = std::string(context) + canonical;
  return canonical + "/" + to_hex(identity::sign_with_identity(signer, as_bytes(message)));
}

// Fields of one identity with another signer give a well-formed link whose signature does not
// match the public key it carries.
std::string signed_connect(const std::vector<std::string>& fields, const identity::DeviceIdentity& signer = identity_a()) {
  return signed_text("pelvane://connect/", fields, signer, kConnectContext);
}

// The signer is fixed to identity_b, so the fields must come from that identity for the link to
// verify. The context stays replaceable so that a test can sign a relay text as if it were a
// connect link.
std::string signed_relay(const std::vector<std::string>& fields, std::string_view context = kRelayContext) {
  return signed_text("pelvane://relay/", fields, identity_b(), context);
}

// Takes the host from link_host, so expected prefixes follow the library's own host. The caller
// supplies the "#" along with the path.
std::string https(std::string_view path) { return "https://" + std::string(link_host()) + std::string(path); }

// Members left out of a row are still compared, so {Kind::Scheme} also demands an empty field, an
// empty reason and version 0. The views do not own their text, so the strings they point at must
// outlive the table.
struct Expected {
  Kind kind;
  std::string_view field = {};
  std::string_view reason = {};
  std::uint16_t version = 0;
};

// Uses non-fatal checks, so one run reports every differing member together. The kinds are cast to
// int so that a failure prints plain numbers.
void expect_error(const ConnectionLinkError& error, const Expected& expected) {
  EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(expected.kind));
  EXPECT_EQ(error.field, expected.field);
  EXPECT_EQ(error.reason, expected.reason);
  EXPECT_EQ(error.version, expected.version);
}

// Builds one link, rewrites it into six spellings and requires each to parse to the same value.
// The address with a scope id is there because it puts a "%" into the payload, which the https and
// scheme forms spell differently.
TEST(Links, EveryFormOfOneLinkParsesToTheSameLink) {
  const SocketAddress addresses[] = {address("192.0.2.7:7000"), address("[2001:db8::7]:7000"),
                                     address("[fe80::1%3]:7001")};
  auto built = build_connect_link(identity_a(), test_nonce(), addresses, kNow, kNow + 300);
  ASSERT_TRUE(built.ok());
  const std::string prefix = https("/connect/#");
  ASSERT_TRUE(built->starts_with(prefix)) << *built;
  const std::string rest = built->substr(prefix.size());
  // The scope id's "%" travels escaped in the https form and as itself in the scheme form.
  ASSERT_NE(rest.find("%253]"), std::string::npos) << rest;
  // Undoes the builder's escaping for the scheme form, which is read without percent decoding:
  // "%253]" becomes "%3]". One replacement is enough because only one address has a scope id.
  std::string plain_rest = rest;
  plain_rest.replace(plain_rest.find("%25"), 3, "%");

  // Turns each byte into a three-character escape, so "/" becomes "%2f" or "%2F". Reading through
  // unsigned char keeps a byte above 0x7f from being sign-extended, and the buffer holds "%", two
  // digits and the terminator.
  auto encode_all = [](std::string_view text, bool lower) {
    std::string out;
    for (unsigned char c : text) {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, lower ? "%%%02x" : "%%%02X", c);
      out += buffer;
    }
    return out;
  };
  std::string slashes_lower = rest;
  // The loop ends because the replacement holds no slash, so each pass removes one. A parser that
  // split the fields before decoding would find a single field here.
  for (std::size_t at; (at = slashes_lower.find('/')) != std::string::npos;) slashes_lower.replace(at, 1, "%2f");

  const std::vector<std::pair<const char*, std::string>> forms = {
      {"first https form", *built},
      {"second https form", https("/connect#") + rest},
      {"scheme form", "pelvane://connect/" + plain_rest},
      {"slashes escaped, lower case", prefix + slashes_lower},
      {"every byte escaped, upper case", https("/connect#") + encode_all(plain_rest, false)},
      {"every byte escaped, lower case", prefix + encode_all(plain_rest, true)},
  };
  // Filled from the builder's inputs rather than from a first parse, so a mistake shared by all
  // spellings still shows.
  ConnectLink expected;
  expected.expiry = kNow + 300;
  expected.device_id = identity_a().device_id();
  expected.public_key = identity_a().public_key();
  expected.nonce = test_nonce();
  expected.addresses.assign(std::begin(addresses), std::end(addresses));
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_connect_link(text));
    EXPECT_FALSE(is_relay_link(text));
    auto parsed = parse_connect_link(text, kNow);
    ASSERT_TRUE(parsed.ok()) << link_error_code(parsed.error()) << " " << parsed.error().reason;
    EXPECT_EQ(*parsed, expected);
  }
}

// The code "AB%4-CDEF" is chosen because "%4-" is not a valid escape. Left raw in the https form
// it would be refused on decoding, so getting it back intact shows that the builder escaped it and
// the parser undid that.
TEST(Links, RelayLinksCarryTheJoinCode) {
  const SocketAddress addresses[] = {address("10.0.0.2:7000")};
  // A join code may hold "%", which the https form must escape.
  auto built = build_relay_link(identity_b(), test_nonce(), addresses, "AB%4-CDEF", kNow, kNow + 600);
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(built->starts_with(https("/relay/#")));
  EXPECT_TRUE(is_relay_link(*built));
  EXPECT_FALSE(is_connect_link(*built));
  auto parsed = parse_relay_link(*built, kNow);
  ASSERT_TRUE(parsed.ok()) << link_error_code(parsed.error());
  EXPECT_EQ(parsed->join_code, "AB%4-CDEF");
  EXPECT_EQ(parsed->device_id, identity_b().device_id());
  EXPECT_EQ(parsed->expiry, kNow + 600);
  // Each kind refuses the other's links.
  auto as_connect = parse_connect_link(*built, kNow);
  ASSERT_FALSE(as_connect.ok());
  // A correctly signed link of the other kind already ends at the scheme check, so the error is
  // Scheme and not Tampered.
  expect_error(as_connect.error(), {Kind::Scheme});
  auto connect = build_connect_link(identity_b(), test_nonce(), addresses, kNow, kNow + 60);
  ASSERT_TRUE(connect.ok());
  auto as_relay = parse_relay_link(*connect, kNow);
  ASSERT_FALSE(as_relay.ok());
  expect_error(as_relay.error(), {Kind::Scheme});
}

// The rows run in the order size, scheme, escapes, field count, version, expiry, device id, public
// key, identity match, nonce, addresses, signature. Rows named with "too" also break something
// checked later, which fixes the error that wins.
TEST(Links, ConnectParseErrorsInCheckOrder) {
  const auto& a = identity_a();
  const auto& b = identity_b();
  // Returns a field list with one entry replaced. An empty list means the default fields of
  // identity_a; passing the result of another call stacks two changes, as with(3, "x", with(2,
  // "ab")) does.
  auto with = [&](std::size_t index, std::string value, std::vector<std::string> fields = {}) {
    if (fields.empty()) fields = connect_fields(a);
    fields[index] = std::move(value);
    return fields;
  };
  const std::string good = signed_connect(connect_fields(a));
  // Hex text holds no slash, so everything after the last one is exactly the signature.
  const std::string good_signature = good.substr(good.rfind('/') + 1);
  // Changes a field without signing again. An empty signature argument selects the good link's
  // signature, so this helper cannot make a link with an empty one. Since the old signature no
  // longer fits a changed text, a row expecting a field error also shows that fields are checked
  // before the signature is verified.
  auto unsigned_with = [&](std::size_t index, std::string value, std::string signature = {}) {
    return "pelvane://connect/" + join(with(index, std::move(value)), "/") + "/" +
           (signature.empty() ? good_signature : signature);
  };
  std::string nine_addresses;
  for (int i = 1; i <= 9; ++i) nine_addresses += (i > 1 ? "," : "") + std::string("192.0.2.") + std::to_string(i) + ":7000";
  std::string flipped_nonce = unsigned_with(4, to_hex(test_nonce()));
  // Flipping the low bit of the fourth hex digit turns "a0a1" into "a0a0". That is still
  // lower-case hex of the right length, so the link passes the format checks and fails at the
  // signature.
  flipped_nonce[flipped_nonce.find(to_hex(test_nonce())) + 3] ^= 1;

  // Six fields and the signature make seven. The rows hold views of this string, so it must live
  // as long as the table.
  const std::string seven = "must contain exactly seven canonical fields";
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t now;
    Expected expected;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"2049 bytes, wrong scheme too", std::string(2049, 'x'), kNow, {Kind::TooLarge}, "connection.qr_too_large"},
      {"2049 bytes of a valid start", good + std::string(2049 - good.size(), '0'), kNow, {Kind::TooLarge},
       "connection.qr_too_large"},
      {"other scheme", "pelvane://relay/" + good.substr(18), kNow, {Kind::Scheme}, "connection.qr_scheme"},
      {"other host", "https://example.com/connect/#" + good.substr(18), kNow, {Kind::Scheme}, "connection.qr_scheme"},
      {"escape %G1", https("/connect/#") + "1%G1/", kNow, {Kind::InvalidField, "payload", "contains an invalid link escape"},
       "connection.qr_invalid_field"},
      {"escape at the end", https("/connect#") + good.substr(18) + "%", kNow,
       {Kind::InvalidField, "payload", "contains an invalid link escape"}, "connection.qr_invalid_field"},
      {"escape with one digit at the end", https("/connect#") + good.substr(18) + "%4", kNow,
       {Kind::InvalidField, "payload", "contains an invalid link escape"}, "connection.qr_invalid_field"},
      {"escaped space", https("/connect#") + "1%20/", kNow,
       {Kind::InvalidField, "payload", "contains an invalid link escape"}, "connection.qr_invalid_field"},
      {"raw control byte", https("/connect#") + "1\t/", kNow,
       {Kind::InvalidField, "payload", "contains an invalid link escape"}, "connection.qr_invalid_field"},
      {"trailing slash", good + "/", kNow, {Kind::InvalidField, "payload", seven}, "connection.qr_invalid_field"},
      {"six fields, bad version too", "pelvane://connect/9/1/2/3/4/5", kNow, {Kind::InvalidField, "payload", seven},
       "connection.qr_invalid_field"},
      {"version 2, expired too", unsigned_with(0, "2").replace(20, 10, "0000000001"), kNow,
       {Kind::Version, {}, {}, 2}, "connection.qr_version"},
      {"version letter", unsigned_with(0, "x"), kNow, {Kind::Version, {}, {}, 0}, "connection.qr_version"},
      {"version past 16 bits", unsigned_with(0, "65537"), kNow, {Kind::Version, {}, {}, 0}, "connection.qr_version"},
      {"version empty", unsigned_with(0, ""), kNow, {Kind::Version, {}, {}, 0}, "connection.qr_version"},
      {"version 0", unsigned_with(0, "+0"), kNow, {Kind::Version, {}, {}, 0}, "connection.qr_version"},
      {"expiry lone plus", unsigned_with(1, "+"), kNow, {Kind::InvalidField, "expiry", "must be an unsigned decimal integer"},
       "connection.qr_invalid_field"},
      {"expiry negative", unsigned_with(1, "-5"), kNow, {Kind::InvalidField, "expiry", "must be an unsigned decimal integer"},
       "connection.qr_invalid_field"},
      {"expiry empty", unsigned_with(1, ""), kNow, {Kind::InvalidField, "expiry", "must be an unsigned decimal integer"},
       "connection.qr_invalid_field"},
      {"expiry overflow", unsigned_with(1, "18446744073709551616"), kNow,
       {Kind::InvalidField, "expiry", "must be an unsigned decimal integer"}, "connection.qr_invalid_field"},
      {"expiry equal to now, bad id too", unsigned_with(2, "zz"), kNow + 300, {Kind::Expired}, "connection.qr_expired"},
      {"expiry 601 s ahead", good, kNow - 301, {Kind::Lifetime}, "connection.qr_lifetime"},
      {"device id short, key bad too", "pelvane://connect/" + join(with(3, "x", with(2, "ab")), "/") + "/" + good_signature,
       kNow, {Kind::InvalidField, "device_id", "has an invalid hexadecimal length"}, "connection.qr_invalid_field"},
      {"device id upper case", unsigned_with(2, [&] {
         std::string id = to_hex(a.device_id());
         // The id varies by run and may start with a digit, which upper-casing would leave
         // unchanged, so a fixed "A" is written instead.
         id[0] = 'A';
         return id;
       }()),
       kNow, {Kind::InvalidField, "device_id", "contains a non-lowercase-hex character"}, "connection.qr_invalid_field"},
      {"public key long", unsigned_with(3, to_hex(a.public_key()) + "00"), kNow,
       {Kind::InvalidField, "public_key", "has an invalid hexadecimal length"}, "connection.qr_invalid_field"},
      {"public key letter g", unsigned_with(3, "g" + to_hex(a.public_key()).substr(1)), kNow,
       {Kind::InvalidField, "public_key", "contains a non-lowercase-hex character"}, "connection.qr_invalid_field"},
      {"device id of another device, validly signed, nonce bad too",
       signed_connect(with(4, "zz", with(2, to_hex(b.device_id())))), kNow, {Kind::IdentityMismatch},
       "connection.identity_mismatch"},
      {"nonce short", unsigned_with(4, "00"), kNow, {Kind::InvalidField, "nonce", "has an invalid hexadecimal length"},
       "connection.qr_invalid_field"},
      {"nonce upper case", unsigned_with(4, "A" + to_hex(test_nonce()).substr(1)), kNow,
       {Kind::InvalidField, "nonce", "contains a non-lowercase-hex character"}, "connection.qr_invalid_field"},
      {"addresses empty, signature bad too", unsigned_with(5, "", "zz"), kNow,
       {Kind::InvalidField, "addresses", "address count must be within 1..=8"}, "connection.invalid_address"},
      {"address without port", unsigned_with(5, "192.0.2.7"), kNow,
       {Kind::InvalidField, "addresses", "contains an invalid numeric address"}, "connection.invalid_address"},
      {"address host name", unsigned_with(5, "example.com:7000"), kNow,
       {Kind::InvalidField, "addresses", "contains an invalid numeric address"}, "connection.invalid_address"},
      {"address with a blank", unsigned_with(5, "192.0.2.7:7000, 192.0.2.8:7000"), kNow,
       {Kind::InvalidField, "addresses", "contains an invalid numeric address"}, "connection.invalid_address"},
      {"empty address piece", unsigned_with(5, "192.0.2.7:7000,"), kNow,
       {Kind::InvalidField, "addresses", "contains an invalid numeric address"}, "connection.invalid_address"},
      {"nine addresses", unsigned_with(5, nine_addresses), kNow,
       {Kind::InvalidField, "addresses", "address count must be within 1..=8"}, "connection.invalid_address"},
      {"unspecified IPv4", unsigned_with(5, "0.0.0.0:7000"), kNow,
       {Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}, "connection.invalid_address"},
      {"port 0", unsigned_with(5, "192.0.2.7:0"), kNow,
       {Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}, "connection.invalid_address"},
      {"multicast IPv4", unsigned_with(5, "239.1.2.3:7000"), kNow,
       {Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}, "connection.invalid_address"},
      {"multicast IPv6", unsigned_with(5, "[ff02::1]:7000"), kNow,
       {Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}, "connection.invalid_address"},
      {"unspecified IPv6", unsigned_with(5, "[::]:7000"), kNow,
       {Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}, "connection.invalid_address"},
      {"signature short", unsigned_with(0, "1", good_signature.substr(2)), kNow,
       {Kind::InvalidField, "signature", "has an invalid hexadecimal length"}, "connection.qr_invalid_field"},
      {"signature upper case", unsigned_with(0, "1", "F" + good_signature.substr(1)), kNow,
       {Kind::InvalidField, "signature", "contains a non-lowercase-hex character"}, "connection.qr_invalid_field"},
      {"nonce changed", flipped_nonce, kNow, {Kind::Tampered}, "connection.qr_tampered"},
      {"address replaced by another valid one", unsigned_with(5, "192.0.2.8:7000,[2001:db8::7]:7000"), kNow,
       {Kind::Tampered}, "connection.qr_tampered"},
      {"version written 01 after signing", unsigned_with(0, "01"), kNow, {Kind::Tampered}, "connection.qr_tampered"},
      {"signed without the zero byte",
       signed_text("pelvane://connect/", connect_fields(a), a, kConnectContext.substr(0, 21)), kNow, {Kind::Tampered},
       "connection.qr_tampered"},
      {"signed with the relay context", signed_text("pelvane://connect/", connect_fields(a), a, kRelayContext), kNow,
       {Kind::Tampered}, "connection.qr_tampered"},
      {"signed elsewhere: another key over this identity", signed_connect(connect_fields(a), b), kNow,
       {Kind::Tampered}, "connection.qr_tampered"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Recognition depends on the prefix alone, so broken and oversized payloads still count as
    // connect links. The looser "/connect" prefix is enough here because each https row built on
    // it goes on with "#" or "/#".
    EXPECT_EQ(is_connect_link(row.text), row.text.starts_with("pelvane://connect/") ||
                                             row.text.starts_with(https("/connect")));
    auto parsed = parse_connect_link(row.text, row.now);
    ASSERT_FALSE(parsed.ok());
    expect_error(parsed.error(), row.expected);
    // Address errors share Kind::InvalidField with other fields but have their own code,
    // connection.invalid_address, so the code is compared separately.
    EXPECT_EQ(link_error_code(parsed.error()), row.code);
  }
}

// Each list is signed after its change, unlike the tampering rows. The signature covers the
// received spelling, so a version signed as "01" passes, while "01" under a signature made for "1"
// is refused.
TEST(Links, AcceptedVariantsOfSignedFields) {
  const auto& a = identity_a();
  auto fields = [&](std::size_t index, std::string value) {
    auto list = connect_fields(a);
    list[index] = std::move(value);
    return list;
  };
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::uint64_t now;
    std::vector<std::string> addresses;
  };
  // The limits are tested from the accepted side: 600 seconds, one second and eight addresses. A
  // repeated address is dropped from the result only; the signature still covers both copies.
  // Loopback is accepted at this stage and left for connect_link_route to drop.
  const std::vector<Case> cases = {
      {"expiry exactly 600 s ahead", connect_fields(a, kNow + 600), kNow, {"192.0.2.7:7000", "[2001:db8::7]:7000"}},
      {"expiry one second ahead", connect_fields(a, kNow + 1), kNow, {"192.0.2.7:7000", "[2001:db8::7]:7000"}},
      {"version 01 as signed", fields(0, "01"), kNow, {"192.0.2.7:7000", "[2001:db8::7]:7000"}},
      {"version and expiry with plus", fields(1, "+" + std::to_string(kNow + 5)), kNow,
       {"192.0.2.7:7000", "[2001:db8::7]:7000"}},
      {"repeated address kept once", fields(5, "192.0.2.7:7000,192.0.2.7:7000"), kNow, {"192.0.2.7:7000"}},
      {"loopback, private and link-local pass",
       fields(5, "127.0.0.1:7000,10.1.2.3:1,169.254.1.1:65535,[fe80::1%2]:9"), kNow,
       {"127.0.0.1:7000", "10.1.2.3:1", "169.254.1.1:65535", "[fe80::1%2]:9"}},
      {"eight addresses", fields(5, "10.0.0.1:1,10.0.0.2:1,10.0.0.3:1,10.0.0.4:1,10.0.0.5:1,10.0.0.6:1,10.0.0.7:1,10.0.0.8:1"),
       kNow, {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1", "10.0.0.6:1", "10.0.0.7:1", "10.0.0.8:1"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_connect_link(signed_connect(row.fields), row.now);
    ASSERT_TRUE(parsed.ok()) << link_error_code(parsed.error()) << " " << parsed.error().reason;
    std::vector<std::string> texts;
    for (const auto& item : parsed->addresses) texts.push_back(item.to_string());
    EXPECT_EQ(texts, row.addresses);
  }
}

// Pins the join code to 4 to 64 bytes, with the space refused and "~" allowed. A slash is caught
// earlier: "AB/CD" splits into two pieces, which makes nine fields instead of eight.
TEST(Links, RelayJoinCodeChecks) {
  const auto& b = identity_b();
  auto relay_fields = [&](std::string code, std::string addresses = "10.0.0.2:7000") {
    auto fields = connect_fields(b, kNow + 60, std::move(addresses));
    fields.push_back(std::move(code));
    return fields;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Expected> expected;  // none: parses
    std::string_view code;
  };
  const std::string eight = "must contain exactly eight canonical fields";
  const std::string bad_code = "must be 4..=64 printable ASCII bytes without slashes";
  // The seven-field row swaps the 18-character connect prefix for the relay one. That leaves its
  // signature stale, but the field count is checked first and decides the error.
  const std::vector<Case> cases = {
      {"four bytes", signed_relay(relay_fields("ABCD")), std::nullopt, {}},
      {"sixty-four bytes", signed_relay(relay_fields(std::string(64, '~'))), std::nullopt, {}},
      {"three bytes", signed_relay(relay_fields("ABC")),
       Expected{Kind::InvalidField, "join_code", bad_code}, "connection.qr_invalid_field"},
      {"sixty-five bytes", signed_relay(relay_fields(std::string(65, 'A'))),
       Expected{Kind::InvalidField, "join_code", bad_code}, "connection.qr_invalid_field"},
      {"with a blank", signed_relay(relay_fields("AB CD")),
       Expected{Kind::InvalidField, "join_code", bad_code}, "connection.qr_invalid_field"},
      {"bad address before a bad code", signed_relay(relay_fields("A", "192.0.2.1:0")),
       Expected{Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"},
       "connection.invalid_address"},
      {"slash makes nine fields", signed_relay(relay_fields("AB/CD")),
       Expected{Kind::InvalidField, "payload", eight}, "connection.qr_invalid_field"},
      {"seven fields", signed_connect(connect_fields(b)).replace(0, 18, "pelvane://relay/"),
       Expected{Kind::InvalidField, "payload", eight}, "connection.qr_invalid_field"},
      {"signed with the connect context",
       signed_relay(relay_fields("ABCD"), kConnectContext),
       Expected{Kind::Tampered}, "connection.qr_tampered"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_relay_link(row.text, kNow);
    // Streaming parsed.error() is fine on a row that parses, because GoogleTest evaluates the
    // message only when the check fails.
    if (!row.expected) {
      EXPECT_TRUE(parsed.ok()) << link_error_code(parsed.error());
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    expect_error(parsed.error(), *row.expected);
    EXPECT_EQ(link_error_code(parsed.error()), row.code);
  }
}

// The builders refuse what the parsers would refuse. Rows with two faults fix the order: expiry
// before addresses, and addresses before the join code.
TEST(Links, BuildRefusals) {
  const std::vector<SocketAddress> one = {address("192.0.2.7:7000")};
  const std::vector<SocketAddress> none;
  std::vector<SocketAddress> nine;
  // The counter is a std::uint8_t because an int would be a narrowing conversion inside the braced
  // address.
  for (std::uint8_t i = 1; i <= 9; ++i) nine.push_back(SocketAddress::v4({192, 0, 2, i}, 7000));
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    // Selects the builder: with a value the row calls build_relay_link, without one
    // build_connect_link.
    std::optional<std::string> join;
    std::uint64_t expiry;
    std::optional<Expected> expected;
  };
  // "ABC\x7f" is four bytes long, so its length is allowed and the control byte alone causes the
  // refusal. As in the parser, an expiry equal to now is expired and 600 seconds ahead is the last
  // accepted value.
  const std::vector<Case> cases = {
      {"expiry equal to now, no address either", none, std::nullopt, kNow, Expected{Kind::Expired}},
      {"expiry in the past", one, std::nullopt, kNow - 1, Expected{Kind::Expired}},
      {"601 s ahead", one, std::nullopt, kNow + 601, Expected{Kind::Lifetime}},
      {"600 s ahead", one, std::nullopt, kNow + 600, std::nullopt},
      {"no address", none, std::nullopt, kNow + 60,
       Expected{Kind::InvalidField, "addresses", "address count must be within 1..=8"}},
      {"nine addresses", nine, std::nullopt, kNow + 60,
       Expected{Kind::InvalidField, "addresses", "address count must be within 1..=8"}},
      {"port 0, bad join code too", {address("192.0.2.7:0")}, "A", kNow + 60,
       Expected{Kind::InvalidField, "addresses", "must use a unicast numeric IP and non-zero port"}},
      {"join code with a slash", one, "AB/CD", kNow + 60,
       Expected{Kind::InvalidField, "join_code", "must be 4..=64 printable ASCII bytes without slashes"}},
      {"join code with a control byte", one, "ABC\x7f", kNow + 60,
       Expected{Kind::InvalidField, "join_code", "must be 4..=64 printable ASCII bytes without slashes"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto built = row.join ? build_relay_link(identity_a(), test_nonce(), row.addresses, *row.join, kNow, row.expiry)
                          : build_connect_link(identity_a(), test_nonce(), row.addresses, kNow, row.expiry);
    if (!row.expected) {
      ASSERT_TRUE(built.ok());
      // Reads the result as a connect link, which holds because the one accepted row has no join
      // code. An accepted relay row would need parse_relay_link.
      EXPECT_TRUE(parse_connect_link(*built, kNow).ok());
      continue;
    }
    ASSERT_FALSE(built.ok());
    expect_error(built.error(), *row.expected);
  }
  // Repeated addresses are written once.
  const std::vector<SocketAddress> twice = {address("192.0.2.7:7000"), address("192.0.2.7:7000")};
  auto built = build_connect_link(identity_a(), test_nonce(), twice, kNow, kNow + 60);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(parse_connect_link(*built, kNow)->addresses, one);
}

// Recognition is an exact, case-sensitive prefix match, so a link with nothing after the prefix
// still counts. The https form needs its "#" right after the path or its slash, so "/connect?#" is
// refused.
TEST(Links, LinkPrefixes) {
  struct Case {
    std::string text;
    bool connect;
    bool relay;
  };
  const std::vector<Case> cases = {
      {"pelvane://connect/", true, false},
      {"pelvane://relay/x", false, true},
      {https("/connect/#1"), true, false},
      {https("/connect#"), true, false},
      {https("/relay/#"), false, true},
      {https("/relay#1"), false, true},
      {"pelvane://connect", false, false},
      {https("/connect/"), false, false},
      {https("/connect?#"), false, false},
      {"http://" + std::string(link_host()) + "/connect/#", false, false},
      {"https://example.com/connect/#", false, false},
      {"PELVANE://connect/", false, false},
      {"", false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_connect_link(row.text), row.connect);
    EXPECT_EQ(is_relay_link(row.text), row.relay);
  }
}

TEST(Links, InnerSteps) {
  // Percent decoding: either hex case, every byte checked, the scheme form untouched.
  auto canonical = canonicalize_link(https("/connect#") + "%41%2f%2Fb%7e", LinkKind::Connect);
  ASSERT_TRUE(canonical.ok());
  // "%41" gives "A", both spellings of the escaped slash give "/", and "%7e" gives "~". The https
  // prefix is replaced by the scheme prefix, since that is the form the signature covers.
  EXPECT_EQ(*canonical, "pelvane://connect/A//b~");
  EXPECT_EQ(*canonicalize_link("pelvane://connect/ %zz", LinkKind::Connect), "pelvane://connect/ %zz");
  // "%7f" and "%00" are well-formed escapes of bytes that are not allowed, "%" and "%a" are cut
  // short, "%ag" has a bad digit and "\x80" is a raw byte. They share one error.
  for (std::string bad : {"%7f", "%00", "%", "%a", "%ag", "\x80"}) {
    SCOPED_TRACE(bad);
    auto decoded = canonicalize_link(https("/relay/#") + bad, LinkKind::Relay);
    ASSERT_FALSE(decoded.ok());
    expect_error(decoded.error(), {Kind::InvalidField, "payload", "contains an invalid link escape"});
  }

  const Bytes message = signed_link_message(kConnectLinkContext, "abc");
  // 22 bytes of context and three of "abc" make 25. The length is explicit so that the view runs
  // past the zero byte.
  EXPECT_EQ(as_text(message), std::string_view("pelvane-qr-connect-v1\0abc", 25));
  EXPECT_EQ(signed_link_message(kRelayLinkContext, "").size(), 20u);

  // Without a slash the text cannot be split into a signed part and a signature, which is reported
  // as a payload error rather than as tampering.
  auto no_separator = verify_link_signature("pelvane:", kConnectLinkContext, identity_a().public_key(), {});
  ASSERT_FALSE(no_separator.ok());
  expect_error(no_separator.error(), {Kind::InvalidField, "payload", "signature separator is missing"});

  // The largest 64-bit value still parses. One leading plus and leading zeros are allowed, but a
  // second plus or a trailing blank is not.
  EXPECT_EQ(*parse_link_expiry("+18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(*parse_link_expiry("007"), 7u);
  EXPECT_FALSE(parse_link_expiry("1 ").ok());
  EXPECT_FALSE(parse_link_expiry("++1").ok());
}

TEST(Links, TypedSocketAddresses) {
  const std::string bounded = "must be a bounded numeric socket address";
  const std::string form = "must use IPv4:port or [IPv6]:port";
  const std::string unicast = "must use a unicast numeric IP and non-zero port";
  struct Case {
    std::string text;
    std::string_view reason;  // empty: parses to `text`
  };
  // Three refusals are told apart. An empty text, outer blanks or excess length is "bounded": the
  // long row has 14 characters plus 90 zeros, 104 in all. A missing or malformed part is "form",
  // such as port 65536, the leading zero in "07" or the scope "lo", which is not a number. A
  // well-formed address that cannot be dialled is "unicast".
  const std::vector<Case> cases = {
      {"192.0.2.7:7000", {}},
      {"[2001:db8::7]:7000", {}},
      {"[fe80::1%4]:7000", {}},
      {"127.0.0.1:1", {}},
      {"", bounded},
      {" 192.0.2.7:7000", bounded},
      {"192.0.2.7:7000\t", bounded},
      {"[2001:db8::7]:" + std::string(90, '0'), bounded},
      {"192.0.2.7", form},
      {"[2001:db8::7]", form},
      {"2001:db8::7:7000", form},
      {"192.0.2.7:65536", form},
      {"192.0.2.7:+80", form},
      {"192.0.2.07:80", form},
      {"localhost:80", form},
      {"[fe80::1%lo]:80", form},
      {"192.0.2.7:0", unicast},
      {"0.0.0.0:80", unicast},
      {"224.0.0.251:5353", unicast},
      {"[::]:80", unicast},
      {"[ff02::fb]:5353", unicast},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_socket_address(row.text);
    if (row.reason.empty()) {
      ASSERT_TRUE(parsed.ok());
      // Accepted text must print back unchanged.
      EXPECT_EQ(parsed->to_string(), row.text);
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    expect_error(parsed.error(), {Kind::InvalidField, "addresses", row.reason});
    EXPECT_EQ(link_error_code(parsed.error()), "connection.invalid_address");
  }
}

// The addresses in a link come from another device, so a loopback address would make the dialler
// connect to itself. The parser lets such addresses through; connect_link_route leaves them out of
// the candidates and keeps the others in order.
TEST(Links, RoutesFromALinkNeverDialThisMachine) {
  struct Case {
    const char* name;
    std::string addresses;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"loopback of both families dropped, order kept",
       "127.0.0.1:7000,192.0.2.7:7000,[::1]:7000,127.9.9.9:7001,[2001:db8::7]:7000",
       {"192.0.2.7:7000", "[2001:db8::7]:7000"}},
      {"IPv4-mapped loopback and any-address dropped", "[::ffff:127.0.0.1]:7000,[::ffff:0.0.0.0]:7000,[::ffff:192.0.2.9]:1",
       {"[::ffff:192.0.2.9]:1"}},
      {"loopback only", "127.0.0.1:7000,[::1]:7000", {}},
      {"private and link-local kept", "10.0.0.1:1,169.254.0.1:2,[fe80::1%2]:3",
       {"10.0.0.1:1", "169.254.0.1:2", "[fe80::1%2]:3"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto link = parse_connect_link(signed_connect(connect_fields(identity_a(), kNow + 60, row.addresses)), kNow);
    ASSERT_TRUE(link.ok()) << link_error_code(link.error());
    const PeerRoute route = connect_link_route(*link);
    std::vector<std::string> texts;
    for (const auto& candidate : route.candidates) texts.push_back(candidate.to_string());
    EXPECT_EQ(texts, row.candidates);
    EXPECT_TRUE(route.relay_routes.empty());
    // The route expects the device id named by the link, even when no candidate address is left.
    EXPECT_EQ(route.expected_peer, ExpectedPeer::device(identity_a().device_id()));
  }
}

}  // namespace
}  // namespace pelvane::ffi

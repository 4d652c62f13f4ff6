/*
 * Exercises the record rules without a network: validation, id and label text, advertised names,
 * address ranking and the decoding of resolved services. The table tests start from a known good
 * value, apply one row's change and compare the outcome, so a failure points at a single rule.
 * Decoded services are also passed through validate_observation, because the two steps together
 * decide whether a service is reported. Boundary values are mostly given in pairs, one just inside
 * a limit and one just outside.
 */
#include <gtest/gtest.h>

#include "pelvane/discovery/codes.hpp"
#include "pelvane/discovery/coordinator.hpp"
#include "pelvane/discovery/detail/responder.hpp"
#include "pelvane/discovery/mdns.hpp"

namespace pelvane::discovery {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so the text must be a valid address with a port.
// IPv6 addresses need brackets, with any scope id inside them.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// Passes every rule, so a refusal in the table can only come from the row's own change. A new rule
// in validate_observation may need a matching value here.
DiscoveryObservation good_observation() {
  DiscoveryObservation o;
  o.instance = "Desk-0123abcd-89abcdef._pelvane._tcp.local";
  o.display_name = "Desk";
  o.capabilities = {"tls", "blake3"};
  o.addresses = {addr("192.168.1.5:7000")};
  o.ttl = 120s;
  o.peer_id[0] = 1;
  return o;
}

TEST(Records, ValidateObservationRules) {
  struct Case {
    const char* name;
    void (*change)(DiscoveryObservation&);
    const char* field;  // nullptr: passes
  };
  // Rows that break two rules at once fix the order of the checks: instance before name, and ttl
  // before the contents of the addresses. The ttl rows just under 1 s and 1 ns over 300 s show
  // that the comparison is not rounded to whole seconds.
  const std::vector<Case> cases = {
      {"valid", [](DiscoveryObservation&) {}, nullptr},
      {"empty instance", [](DiscoveryObservation& o) { o.instance.clear(); }, "observation.instance"},
      {"instance of 256 bytes", [](DiscoveryObservation& o) { o.instance.assign(256, 'a'); }, "observation.instance"},
      {"instance of 255 bytes", [](DiscoveryObservation& o) { o.instance.assign(255, 'a'); }, nullptr},
      {"NUL in instance", [](DiscoveryObservation& o) { o.instance.push_back('\0'); }, "observation.instance"},
      {"bad instance reported before bad name",
       [](DiscoveryObservation& o) { o.instance.clear(); o.display_name.clear(); }, "observation.instance"},
      {"empty name", [](DiscoveryObservation& o) { o.display_name.clear(); }, "observation.display_name"},
      {"name of 129 bytes", [](DiscoveryObservation& o) { o.display_name.assign(129, 'n'); }, "observation.display_name"},
      {"name of 128 bytes", [](DiscoveryObservation& o) { o.display_name.assign(128, 'n'); }, nullptr},
      {"NUL in name", [](DiscoveryObservation& o) { o.display_name += std::string(1, '\0'); }, "observation.display_name"},
      {"no capabilities", [](DiscoveryObservation& o) { o.capabilities.clear(); }, nullptr},
      {"33 capabilities", [](DiscoveryObservation& o) { o.capabilities.assign(33, "x"); }, "observation.capabilities"},
      {"empty capability", [](DiscoveryObservation& o) { o.capabilities = {"a", ""}; }, "observation.capabilities"},
      {"65-byte capability", [](DiscoveryObservation& o) { o.capabilities = {std::string(65, 'c')}; },
       "observation.capabilities"},
      {"capability with a dot", [](DiscoveryObservation& o) { o.capabilities = {"files.v1"}; }, "observation.capabilities"},
      {"no address", [](DiscoveryObservation& o) { o.addresses.clear(); }, "observation.addresses"},
      {"17 addresses", [](DiscoveryObservation& o) { o.addresses.assign(17, addr("10.0.0.1:1")); }, "observation.addresses"},
      {"ttl 0", [](DiscoveryObservation& o) { o.ttl = 0s; }, "observation.ttl"},
      {"ttl just under 1 s", [](DiscoveryObservation& o) { o.ttl = 999ms; }, "observation.ttl"},
      {"ttl 300 s", [](DiscoveryObservation& o) { o.ttl = 300s; }, nullptr},
      {"ttl 300 s and 1 ns", [](DiscoveryObservation& o) { o.ttl = 300s + 1ns; }, "observation.ttl"},
      {"ttl checked before addresses", [](DiscoveryObservation& o) { o.ttl = 0s; o.addresses = {addr("127.0.0.1:1")}; },
       "observation.ttl"},
      {"port 0", [](DiscoveryObservation& o) { o.addresses = {addr("192.168.1.5:0")}; }, "observation.addresses"},
      {"IPv4 loopback", [](DiscoveryObservation& o) { o.addresses = {addr("127.1.2.3:80")}; }, "observation.addresses"},
      {"IPv4 unspecified", [](DiscoveryObservation& o) { o.addresses = {addr("0.0.0.0:80")}; }, "observation.addresses"},
      {"IPv4 multicast", [](DiscoveryObservation& o) { o.addresses = {addr("239.1.1.1:80")}; }, "observation.addresses"},
      {"IPv6 multicast", [](DiscoveryObservation& o) { o.addresses = {addr("[ff02::fb]:80")}; }, "observation.addresses"},
      {"IPv6 unspecified", [](DiscoveryObservation& o) { o.addresses = {addr("[::]:80")}; }, "observation.addresses"},
      {"IPv6 loopback", [](DiscoveryObservation& o) { o.addresses = {addr("[::1]:80")}; }, "observation.addresses"},
      {"link-local and public pass",
       [](DiscoveryObservation& o) { o.addresses = {addr("169.254.1.1:80"), addr("[fe80::1%1]:80"), addr("8.8.8.8:1")}; },
       nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change from reaching the next.
    auto o = good_observation();
    row.change(o);
    auto result = validate_observation(o);
    if (row.field == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result.ok()) << result.error().detail();
    } else {
      // Must be an ASSERT, since the lines below read an error that exists only after a failure.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code(), codes::invalid_field);
      EXPECT_EQ(result.error().field, row.field);
    }
  }
}

TEST(Records, TextForms) {
  // Spaces, the apostrophe and the parentheses are dropped without a replacement, so the words run
  // together.
  EXPECT_EQ(sanitize_instance_label("Ann's MacBook Pro (2)", 32), "AnnsMacBookPro2");
  // Each byte of an accented letter falls outside the allowed set, so the whole letter vanishes
  // and leaves no partial character behind.
  EXPECT_EQ(sanitize_instance_label("Ünïcødé-ok", 32), "ncd-ok");
  EXPECT_EQ(sanitize_instance_label(std::string(40, 'a'), 32), std::string(32, 'a'));

  PeerId id{};
  // Multiplying by 17 repeats the hex digit: 10 gives 170, or aa. Each byte then shows its own
  // index, which makes a swapped or missing byte easy to see, and the largest, 15 * 17 = 255,
  // still fits.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  const std::string hex = device_id_to_hex(id);
  EXPECT_EQ(hex, "00112233445566778899aabbccddeeff");
  // Parsing the text back must give the same id, which ties the two directions together.
  EXPECT_EQ(*parse_txt_device_id(hex), id);
  struct Case {
    std::string text;
    const char* reason;
  };
  // The first two rows have the right length and fail on a character; a length that is wrong gets
  // the other reason.
  const std::vector<Case> refused = {
      {"00112233445566778899AABBCCDDEEFF", "contains a non-lowercase-hex character"},
      {"00112233445566778899aabbccddeefg", "contains a non-lowercase-hex character"},
      {"00112233445566778899aabbccddeef", "must contain 128 bits of lowercase hexadecimal"},
      {"", "must contain 128 bits of lowercase hexadecimal"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_txt_device_id(row.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().field, "txt.id");
    EXPECT_EQ(parsed.error().reason, row.reason);
  }

  // 255 ASCII bytes then a two-byte character: the cut stays before the character.
  const auto cut = discovery_provider_error("browse", std::string(255, 'x') + "é" + "tail");
  // The two-byte character fills bytes 255 and 256. A cut at 256 would fall on its second byte, so
  // it moves back to 255 and drops the character whole.
  EXPECT_EQ(cut.message, std::string(255, 'x'));
  EXPECT_EQ(cut.detail(), "browse: " + std::string(255, 'x'));
  // With one-byte characters no step back is needed, so the full bound of 256 is used.
  EXPECT_EQ(discovery_provider_error("start", std::string(300, 'y')).message.size(), 256u);
}

TEST(Records, AdvertisedNames) {
  DiscoveryAdvertisement a;
  a.display_name = "Ann's Desk";
  // Only the first eight bytes are set; the rest of the id stays zero.
  a.peer_id = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
  const std::string name = advertised_instance_name(a);
  // Eight letters of label, a dash and the first four id bytes in hex make 17 characters. The rest
  // of the name is checked only through its total length.
  EXPECT_EQ(name.substr(0, 17), "AnnsDesk-abcdef01");
  EXPECT_EQ(name.size(), 26u);
  // The host name uses the first six id bytes, as 12 hex digits, and no part of the display name.
  EXPECT_EQ(advertised_host_name(a.peer_id), "pelvane-abcdef012345.local");

  DiscoveryAdvertisement other = a;
  // Changes the fourth byte, the last one in the first hex group, so abcdef01 becomes abcdef02.
  other.peer_id[3] = 0x02;
  EXPECT_NE(advertised_instance_name(other), name);  // same name, different device

  DiscoveryAdvertisement cyrillic = a;
  cyrillic.display_name = "Ноутбук";
  // No Cyrillic letter survives the label filter, so a fixed word takes the place of the empty
  // label.
  EXPECT_EQ(advertised_instance_name(cyrillic).substr(0, 8), "Pelvane-");

  DiscoveryAdvertisement longest = a;
  longest.display_name = std::string(128, 'L');
  // Everything after the label takes 18 characters, as in the 26-character name above with its
  // label of 8. A total of 50 therefore means that the label was cut to 32.
  EXPECT_EQ(advertised_instance_name(longest).size(), 50u);
}

TEST(Records, AddressScopeOrder) {
  // Listed in exactly the reverse of the expected order, so the sort has to move every entry. The
  // ports are all the same and play no part in the ranking.
  std::vector<SocketAddress> list = {addr("169.254.1.1:9"), addr("[fe80::1]:9"), addr("8.8.8.8:9"),
                                     addr("[2001:db8::1]:9"), addr("[fd00::1]:9"), addr("192.168.1.5:9")};
  std::sort(list.begin(), list.end(), preference_less);
  std::vector<std::string> texts;
  for (const auto& a : list) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.5:9", "[fd00::1]:9", "[2001:db8::1]:9", "8.8.8.8:9",
                                             "[fe80::1]:9", "169.254.1.1:9"}));
  const std::vector<std::pair<const char*, int>> classes = {
      {"10.1.2.3:1", 0}, {"172.16.0.1:1", 0}, {"172.31.255.1:1", 0}, {"172.32.0.1:1", 3}, {"192.169.0.1:1", 3},
      {"[fc00::1]:1", 1}, {"[fdff::1]:1", 1}, {"[fe80::1]:1", 4}, {"[febf::1]:1", 4}, {"[fec0::1]:1", 2},
      {"169.254.0.1:1", 5}, {"100.64.0.1:1", 3}};
  for (const auto& [text, expected] : classes) EXPECT_EQ(classify_address_scope(addr(text)), expected) << text;
}

// A resolved record as the responder reports it; the table below spoils it one way each.
detail::ResolvedService resolved() {
  detail::ResolvedService s;
  s.full_name = "Peer-00112233-44556677._pelvane._tcp.local";
  s.port = 7000;
  s.txt = {{"v", "1"}, {"id", "00112233445566778899aabbccddeeff"}, {"name", "Peer"}, {"caps", "tls,blake3"},
           {"port", "7000"}};
  // Two usable addresses are mixed with a loopback and a multicast one, so decoding has something
  // to filter. The ports are 0 because decoding supplies the service's port.
  s.addresses = {addr("10.0.0.2:0"), addr("127.0.0.1:0"), addr("[fe80::2%3]:0"), addr("224.0.0.251:0")};
  return s;
}

// Changes the first entry whose key matches exactly. A nullopt value leaves the key present
// without a value, which differs from drop_txt removing the entry. An unknown key changes nothing,
// so a misspelled key in a row would test the unspoiled record.
void set_txt(detail::ResolvedService& s, const std::string& key, std::optional<std::string> value) {
  for (auto& entry : s.txt) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
}

void drop_txt(detail::ResolvedService& s, const std::string& key) {
  std::erase_if(s.txt, [&](const detail::TxtEntry& e) { return e.key == key; });
}

TEST(Records, DecodeResolvedServices) {
  struct Case {
    const char* name;
    void (*change)(detail::ResolvedService&);
    // True when the service both decodes and passes validation; a row does not say which of the
    // two steps refused it.
    bool reported;
  };
  // Keys match in any letter case, but the id must be lower-case hex. The port accepts a leading
  // plus and must equal the service's own port, so 7001 is refused although it is a valid number.
  const std::vector<Case> cases = {
      {"as advertised", [](detail::ResolvedService&) {}, true},
      {"upper-case keys", [](detail::ResolvedService& s) { for (auto& e : s.txt) for (auto& c : e.key) c = char(std::toupper(c)); }, true},
      {"port with a plus", [](detail::ResolvedService& s) { set_txt(s, "port", "+7000"); }, true},
      {"no capabilities key value", [](detail::ResolvedService& s) { set_txt(s, "caps", std::nullopt); }, false},
      {"version 2", [](detail::ResolvedService& s) { set_txt(s, "v", "2"); }, false},
      {"upper-case id", [](detail::ResolvedService& s) { set_txt(s, "id", "00112233445566778899AABBCCDDEEFF"); }, false},
      {"port 0", [](detail::ResolvedService& s) { set_txt(s, "port", "0"); }, false},
      {"port plus only", [](detail::ResolvedService& s) { set_txt(s, "port", "+"); }, false},
      {"port empty", [](detail::ResolvedService& s) { set_txt(s, "port", ""); }, false},
      {"port beyond 16 bits", [](detail::ResolvedService& s) { set_txt(s, "port", "65536"); }, false},
      {"port other than SRV", [](detail::ResolvedService& s) { set_txt(s, "port", "7001"); }, false},
      {"empty caps", [](detail::ResolvedService& s) { set_txt(s, "caps", ""); }, false},
      {"gapped caps", [](detail::ResolvedService& s) { set_txt(s, "caps", "a,,b"); }, false},
      {"name invalid UTF-8 reads empty", [](detail::ResolvedService& s) { set_txt(s, "name", "\xff"); }, false},
      {"no v", [](detail::ResolvedService& s) { drop_txt(s, "v"); }, false},
      {"no id", [](detail::ResolvedService& s) { drop_txt(s, "id"); }, false},
      {"no name", [](detail::ResolvedService& s) { drop_txt(s, "name"); }, false},
      {"no caps", [](detail::ResolvedService& s) { drop_txt(s, "caps"); }, false},
      {"no port", [](detail::ResolvedService& s) { drop_txt(s, "port"); }, false},
      {"loopback only", [](detail::ResolvedService& s) { s.addresses = {addr("127.0.0.1:0"), addr("[::1]:0")}; }, false},
      {"17 usable addresses",
       [](detail::ResolvedService& s) {
         s.addresses.clear();
         // Seventeen routable addresses, one above the limit of 16, so none is filtered out and
         // the count alone causes the refusal.
         for (std::uint8_t i = 1; i <= 17; ++i) s.addresses.push_back(SocketAddress::v4({10, 0, 0, i}, 0));
       },
       false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto service = resolved();
    row.change(service);
    auto observation = detail::decode_resolved_service(service);
    // The left side guards the dereference: validation runs only when decoding gave an
    // observation.
    const bool reported = observation && validate_observation(*observation).ok();
    EXPECT_EQ(reported, row.reported);
  }
  auto observation = *detail::decode_resolved_service(resolved());
  EXPECT_EQ(observation.instance, "Peer-00112233-44556677._pelvane._tcp.local");
  EXPECT_EQ(observation.display_name, "Peer");
  EXPECT_EQ(observation.capabilities, (std::vector<std::string>{"tls", "blake3"}));
  // The loopback and multicast entries are gone, the others keep their order, port 0 has become
  // 7000, and scope id 3 is preserved.
  EXPECT_EQ(observation.addresses, (std::vector<SocketAddress>{addr("10.0.0.2:7000"), addr("[fe80::2%3]:7000")}));
  // resolved() sets no lifetime, so this pins the value that decoding gives when the test supplies
  // none.
  EXPECT_EQ(observation.ttl, 120s);
  EXPECT_EQ(device_id_to_hex(observation.peer_id), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace pelvane::discovery

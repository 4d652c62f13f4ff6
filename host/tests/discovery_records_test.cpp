// The texts of native discovery: "start" arguments, instance names, TXT records, ports,
// capabilities and numeric socket addresses.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "discovery_records.hpp"

namespace pelvane::host {
namespace {

using channels::Value;

// Each field is a Value rather than a typed argument, so the cases can pass a wrong type in any
// position.
Value advertisement(Value id, Value name, Value port, Value capabilities) {
  return Value::map({{"id", std::move(id)}, {"name", std::move(name)}, {"port", std::move(port)},
                     {"capabilities", std::move(capabilities)}});
}

// The parser must refuse wrong types instead of converting them: the text "700" and the double
// 700.0 both fail, while either integer width is accepted. Ports run from 1 to 65535. One key that
// is not text spoils the whole map, even with all four needed entries correct.
TEST(DiscoveryRecords, StartArgumentsAreCheckedExactly) {
  struct Case {
    const char* name;
    Value arguments;
    bool valid;
  };
  const Value id("0a1b2c3d4e5f");
  const Case cases[] = {
      {"valid", advertisement(id, "Desk", std::int32_t{700}, "tls,blake3"), true},
      {"port 65535, empty capabilities", advertisement(id, "Desk", std::int32_t{65535}, ""), true},
      {"port as int64", advertisement(id, "Desk", std::int64_t{1}, ""), true},
      {"port 0", advertisement(id, "Desk", std::int32_t{0}, ""), false},
      {"port 65536", advertisement(id, "Desk", std::int32_t{65536}, ""), false},
      {"negative port", advertisement(id, "Desk", std::int32_t{-1}, ""), false},
      {"port as text", advertisement(id, "Desk", "700", ""), false},
      {"port as double", advertisement(id, "Desk", 700.0, ""), false},
      {"empty id", advertisement("", "Desk", std::int32_t{700}, ""), false},
      {"empty name", advertisement(id, "", std::int32_t{700}, ""), false},
      {"capabilities as a list", advertisement(id, "Desk", std::int32_t{700}, channels::List{}), false},
      {"no capabilities", Value::map({{"id", id}, {"name", "Desk"}, {"port", std::int32_t{700}}}), false},
      {"not a map", Value(channels::List{}), false},
      {"null", Value(), false},
      {"a key that is not text",
       Value(channels::Map{{Value("id"), id}, {Value("name"), Value("Desk")}, {Value("port"), Value(std::int32_t{700})},
                           {Value("capabilities"), Value("")}, {Value(std::int32_t{1}), Value("x")}}),
       false},
  };
  for (const Case& row : cases) {
    // All rows share one EXPECT line, so the trace is what names the failing case.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseAdvertisement(row.arguments).has_value(), row.valid);
  }
  // Capabilities stay as raw text at this stage: the empty item in "tls,,x" is kept, and only
  // splitCapabilities drops such items.
  const auto parsed = parseAdvertisement(advertisement(id, "Desk", std::int32_t{700}, "tls,,x"));
  // ASSERT ends the test here, because the next line dereferences the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (NativeDiscoveryAdvertisement{"0a1b2c3d4e5f", "Desk", 700, "tls,,x"}));
}

TEST(DiscoveryRecords, InstanceNameIsIdPrefixAndNameRevision) {
  // FNV-1a 32-bit published values.
  EXPECT_EQ(nameRevision(""), "811c9dc5");
  EXPECT_EQ(nameRevision("a"), "e40c292c");
  EXPECT_EQ(nameRevision("foobar"), "bf9cf968");
  NativeDiscoveryAdvertisement device{"0a1b2c3d4e5f60718293a4b5c6d7e8f9", "Desk", 700, ""};
  EXPECT_EQ(instanceName(device), "Pelvane-0a1b2c3d-" + nameRevision("Desk"));
  // 8 characters of "Pelvane-", 8 of the id, a hyphen and 8 hex digits make 25. The five-character
  // id below is used whole, without padding, which gives 22.
  EXPECT_EQ(instanceName(device).size(), 25u);
  device.id = "ab12c";
  EXPECT_EQ(instanceName(device).size(), 22u);
  // Characters, not bytes: an accented letter written with a combining mark is one.
  device.id = "e\xCC\x81" "1234567890";
  // The accented letter takes three bytes but counts as one of the eight characters, so 1234567
  // follows it and 890 is cut. The literal is split because a hex escape would otherwise swallow
  // the digits after it.
  EXPECT_EQ(instanceName(device), "Pelvane-e\xCC\x81" "1234567-" + nameRevision("Desk"));
  // A new name, a new instance.
  device.name = "Desk 2";
  EXPECT_NE(instanceName(device), "Pelvane-e\xCC\x81" "1234567-" + nameRevision("Desk"));
}

// Comparing vectors checks the order as well as the content. The port number comes out as text.
TEST(DiscoveryRecords, TxtEntriesInOrder) {
  const auto entries = txtEntries({"id1", "Desk", 700, "tls,blake3"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"v", "1"}, {"id", "id1"}, {"name", "Desk"}, {"caps", "tls,blake3"}, {"port", "700"}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(fullServiceName("Pelvane-0a1b2c3d-5f3e9a11", "_pelvane._tcp", "local"),
            "Pelvane-0a1b2c3d-5f3e9a11._pelvane._tcp.local.");
  // Dots already at the end of the type and domain are not doubled, and the space in the instance
  // name is left unescaped.
  EXPECT_EQ(fullServiceName("My Desk", "_pelvane._tcp.", "local."), "My Desk._pelvane._tcp.local.");
}

// An empty optional means that the whole record is rejected, which differs from the empty map of a
// record without entries. A repeated key is skipped before its value is examined, so bad UTF-8
// rejects the record only in the first entry of its key.
TEST(DiscoveryRecords, TxtDecoding) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    std::optional<Map> expected;
  };
  const Case cases[] = {
      {"plain", {"v=1", "id=x", "name=A b"}, Map{{"v", "1"}, {"id", "x"}, {"name", "A b"}}},
      {"no equals sign is an empty value", {"flag", "v=1"}, Map{{"flag", ""}, {"v", "1"}}},
      {"the first of a repeated key", {"v=1", "v=2"}, Map{{"v", "1"}}},
      {"a value holding =", {"k=a=b"}, Map{{"k", "a=b"}}},
      {"empty entries and keys skipped", {"", "=x", "v=1"}, Map{{"v", "1"}}},
      {"empty record", {}, Map{}},
      {"a value that is not UTF-8", {"v=1", "name=\xff"}, std::nullopt},
      {"a later repeat that is not UTF-8 is not read", {"name=ok", "name=\xff"}, Map{{"name", "ok"}}},
      {"UTF-8 values", {"name=K\xC3\xB6ln"}, Map{{"name", "K\xC3\xB6ln"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decodeTxtRecord(row.strings), row.expected);
  }
}

// parseTxtPort reads a decimal number and leaves the range to others, so -1 is returned as it is.
// A leading zero does not mean octal: "0700" is 700. The whole text must be a number, and 20 nines
// do not fit in 64 bits, so they give nothing.
TEST(DiscoveryRecords, PortsAndCapabilities) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {{"700", 700},  {"0700", 700},    {"+700", 700}, {"-1", -1},  {"", std::nullopt},
                        {"7 00", std::nullopt}, {"0x2bc", std::nullopt}, {"+", std::nullopt}, {"70a", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseTxtPort(row.text), row.port);
  }
  using List = std::vector<std::string>;
  EXPECT_EQ(splitCapabilities("tls,,blake3,"), (List{"tls", "blake3"}));
  // Empty text gives an empty list, not a list holding one empty string.
  EXPECT_EQ(splitCapabilities(""), List{});
  EXPECT_EQ(splitCapabilities(",,"), List{});
  EXPECT_EQ(splitCapabilities("a,b"), (List{"a", "b"}));
}

TEST(DiscoveryRecords, NumericSocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // The port is stored in network byte order, and the expected text shows it converted back.
  v4.sin_port = htons(700);
  ::inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
  EXPECT_EQ(numericSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.168.1.20:700");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(700);
  ::inet_pton(AF_INET6, "fe80::1c2b:3dff:fe4a:5b6c", &v6.sin6_addr);
  // getnameinfo names the scope by its interface; the text carries the index instead.
  const unsigned loopback = ::if_nametoindex("lo");
  // if_nametoindex returns 0 when there is no such interface, and 0 as a scope means none, so the
  // scoped check below would prove nothing.
  ASSERT_NE(loopback, 0u);
  v6.sin6_scope_id = loopback;
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(numericSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6),
            "[fe80::1c2b:3dff:fe4a:5b6c%" + std::to_string(loopback) + "]:700");
  // A scope with no interface stays the number getnameinfo gave.
  v6.sin6_scope_id = 4000000;
  EXPECT_EQ(numericSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1c2b:3dff:fe4a:5b6c%4000000]:700");
  // A scope of 0 must leave no percent sign in the text.
  v6.sin6_scope_id = 0;
  ::inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  EXPECT_EQ(numericSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[2001:db8::5]:700");

  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  EXPECT_EQ(numericSocketAddress(&unknown, sizeof unknown), std::nullopt);
  // The family is valid here, but 3 bytes are too few for an IPv4 address structure, so the given
  // length must be respected.
  EXPECT_EQ(numericSocketAddress(reinterpret_cast<sockaddr*>(&v4), 3), std::nullopt);
}

}  // namespace
}  // namespace pelvane::host

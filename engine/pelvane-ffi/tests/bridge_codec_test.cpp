// The bridge value codec and every record of the bridge definition, both ways.

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/ffi/bridge/codec.hpp"
#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::ffi::bridge {
namespace {

// Spaces only group the digits and are skipped. An odd last digit is dropped, so each byte needs
// both of its digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Checks encoding and decoding each against hand-written bytes, so a mistake made the same way in
// both directions still shows. The expected text passes through from_hex and to_hex to lose its
// grouping spaces.
template <class T>
void expect_both_ways(const char* name, const T& value, std::string_view hex) {
  SCOPED_TRACE(name);
  EXPECT_EQ(to_hex(encode(value)), to_hex(from_hex(hex)));
  std::string failure;
  const auto decoded = decode<T>(from_hex(hex), &failure);
  ASSERT_TRUE(decoded.has_value()) << failure;
  EXPECT_TRUE(*decoded == value);
}

// Integers are little-endian at fixed width: 0x1234 becomes 34 12. Texts, byte lists and lists
// begin with a 4-byte count, which for a text counts bytes and not characters, so a single
// two-byte character writes 2. An optional is a presence byte, followed by the value if there is
// one, and an enumeration is a 4-byte number.
TEST(BridgeCodec, EveryKindBothWays) {
  expect_both_ways<bool>("true", true, "01");
  expect_both_ways<bool>("false", false, "00");
  expect_both_ways<u8>("u8", 0xAB, "ab");
  expect_both_ways<u16>("u16", 0x1234, "3412");
  expect_both_ways<i32>("i32", -2, "feffffff");
  expect_both_ways<u32>("u32", 0x01020304u, "04030201");
  expect_both_ways<u64>("u64 above 2^63", 0x8000000000000001ull, "0100000000000080");
  expect_both_ways<text>("empty text", "", "00000000");
  expect_both_ways<text>("abc", "abc", "03000000 616263");
  expect_both_ways<text>("two-byte character", "\xC3\xA9", "02000000 c3a9");
  expect_both_ways<text>("four-byte character", "\xF0\x9F\x98\x80", "04000000 f09f9880");
  // Byte lists carry no UTF-8 rule; the same two bytes read as text are refused in the malformed
  // cases below.
  expect_both_ways<bytes>("byte list keeps invalid UTF-8", bytes{0xC3, 0x28}, "02000000 c328");
  expect_both_ways<list<text>>("empty list", {}, "00000000");
  expect_both_ways<list<text>>("list", {"a", "b"}, "02000000 0100000061 0100000062");
  expect_both_ways<opt<boolean>>("absent optional", std::nullopt, "00");
  expect_both_ways<opt<boolean>>("present false", false, "0100");
  expect_both_ways<opt<text>>("present text", "abc", "01 03000000616263");
  expect_both_ways<DashboardErrorCode>("enumeration", DashboardErrorCode::relayUnavailable, "15000000");
  expect_both_ways<opt<DashboardErrorCode>>("optional enumeration", DashboardErrorCode::relayUnavailable,
                                            "01 15000000");
  // A record is its fields in order, without header or padding: the text "t", then action 2, then
  // policy 3.
  expect_both_ways<DecideIncomingCommand>(
      "block", DecideIncomingCommand{"t", DashboardIncomingAction::block, DashboardConflictPolicy::skip},
      "0100000074 02000000 03000000");
}

TEST(BridgeCodec, ReadsAnyNonZeroByteAsTrueAndPresent) {
  EXPECT_EQ(decode<bool>(from_hex("02")), true);
  // The first byte, 02, marks the value as present and the second is the value. Reading is wider
  // than the writing tested above, which gives 01 for true and for present.
  EXPECT_EQ(decode<opt<bool>>(from_hex("0201")), opt<bool>(true));
}

TEST(BridgeCodec, MalformedValuesFailWithTheirTexts) {
  struct Case {
    const char* name;
    // Returns the failure text, or nullopt when the bytes decode after all, which the loop below
    // reports as a test failure.
    std::function<std::optional<std::string>(const std::vector<std::uint8_t>&)> decode_failure;
    const char* hex;
    std::string expected;  // whole text, or a prefix ending in "*"
  };
  // The type travels in an empty std::type_identity tag, so each case picks its decoder by type
  // while all of them fit one std::function signature.
  auto failure_of = [](auto tag) {
    using T = typename decltype(tag)::type;
    return [](const std::vector<std::uint8_t>& bytes) -> std::optional<std::string> {
      std::string failure;
      if (decode<T>(bytes, &failure)) return std::nullopt;
      return failure;
    };
  };
  // As signed numbers ffffffff is -1 and feffffff is -2, both refused as overflow, while ffffff7f
  // is 2147483647, which passes as a count and fails only when the data runs out. The UTF-8 cases
  // are a wrong continuation byte, an overlong '/', the surrogate U+D800, the code point U+110000
  // and a character cut short. The enumeration cases use numbers that have no enumerator.
  const std::vector<Case> cases = {
      {"short integer", failure_of(std::type_identity<u64>{}), "0102", "data ended before the value was complete*"},
      {"short text", failure_of(std::type_identity<text>{}), "05000000 6162", "data ended*"},
      {"negative length", failure_of(std::type_identity<text>{}), "ffffffff", "capacity overflow"},
      {"negative count", failure_of(std::type_identity<list<u8>>{}), "feffffff", "capacity overflow"},
      {"huge count", failure_of(std::type_identity<list<SelectedFileMetadata>>{}), "ffffff7f 00000000",
       "data ended*"},
      {"bad UTF-8", failure_of(std::type_identity<text>{}), "02000000 c328", "text is not valid UTF-8*"},
      {"overlong UTF-8", failure_of(std::type_identity<text>{}), "02000000 c0af", "text is not valid UTF-8*"},
      {"surrogate", failure_of(std::type_identity<text>{}), "03000000 eda080", "text is not valid UTF-8*"},
      {"past U+10FFFF", failure_of(std::type_identity<text>{}), "04000000 f4908080", "text is not valid UTF-8*"},
      {"cut character", failure_of(std::type_identity<text>{}), "02000000 f09f", "text is not valid UTF-8*"},
      {"extra byte", failure_of(std::type_identity<u8>{}), "0100", "argument bytes written and read differ: written 2, read 1"},
      {"conflict decision 3", failure_of(std::type_identity<DecideConflictCommand>{}), "00000000 03000000",
       "internal error: entered unreachable code: Invalid variant for DashboardConflictDecision: 3"},
      {"conflict policy 4", failure_of(std::type_identity<DashboardConflictPolicy>{}), "04000000",
       "internal error: entered unreachable code: Invalid variant for DashboardConflictPolicy: 4"},
      {"incoming action 3", failure_of(std::type_identity<DashboardIncomingAction>{}), "03000000",
       "internal error: entered unreachable code: Invalid variant for DashboardIncomingAction: 3"},
      {"transfer action -1", failure_of(std::type_identity<DashboardTransferAction>{}), "ffffffff",
       "internal error: entered unreachable code: Invalid variant for DashboardTransferAction: -1"},
      {"discovery status 4", failure_of(std::type_identity<DiscoveryStatus>{}), "04000000",
       "internal error: entered unreachable code: Invalid variant for DiscoveryStatus: 4"},
      {"direction 2", failure_of(std::type_identity<TransferDirection>{}), "02000000",
       "internal error: entered unreachable code: Invalid variant for TransferDirection: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = c.decode_failure(from_hex(c.hex));
    ASSERT_TRUE(failure.has_value());
    // The '*' is cut off before comparing: "data ended*" accepts any text that starts with "data
    // ended".
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(failure->starts_with(c.expected.substr(0, c.expected.size() - 1))) << *failure;
    } else {
      EXPECT_EQ(*failure, c.expected);
    }
  }
}

// A value of every field different from its default, so a dropped or swapped field shows.
void fill(bool& v, int) { v = true; }
// The seed keeps neighbouring number fields apart: seed 1 gives 0xA1, seed 2 gives 0xA2.
void fill(u8& v, int seed) { v = static_cast<u8>(0xA0 + seed); }
void fill(u16& v, int seed) { v = static_cast<u16>(0xBE00 + seed); }
void fill(i32& v, int seed) { v = -1000 - seed; }
void fill(u32& v, int seed) { v = 0x01020300u + static_cast<u32>(seed); }
// The top bit is set, so a value cut to fewer bytes would come back different.
void fill(u64& v, int seed) { v = 0x8000000000000000ull + static_cast<u64>(seed); }
// Begins with a two-byte character, so the byte length and the character count differ.
void fill(text& v, int seed) { v = "\xC3\xA9-" + std::to_string(seed); }
template <BridgeEnum E>
void fill(E& v, int) {
  // Takes the last enumerator, which relies on the values running from 0 to count - 1: with four
  // of them this gives 3.
  v = static_cast<E>(EnumInfo<E>::count - 1);
}
// The fill overloads of all records are declared before any is defined, so a record may hold
// another one whatever their order in the definition. The ignoring macro drops the field list,
// which a declaration does not need.
#define PELVANE_TEST_FILL_DECL(Name, fields) void fill(Name& v, int seed);
#define PELVANE_TEST_IGNORE(kind, name)
PELVANE_BRIDGE_RECORDS(PELVANE_TEST_FILL_DECL, PELVANE_TEST_IGNORE)
template <class T>
void fill(std::vector<T>& v, int seed) {
  // Two elements with seeds 100 apart, so their numbers and texts differ: seed 1 fills them from 1
  // and 101.
  v.resize(2);
  fill(v[0], seed);
  fill(v[1], seed + 100);
}
template <class T>
void fill(std::optional<T>& v, int seed) {
  // emplace makes the value present first, so the presence byte is tested together with what
  // follows it.
  fill(v.emplace(), seed);
}
// Each field takes the next seed: a record filled from 0 gives its first field 1 and its second 2.
// A nested record counts on from the number it receives, in its own copy.
#define PELVANE_TEST_FILL_FIELD(kind, name) fill(v.name, ++seed);
#define PELVANE_TEST_FILL(Name, fields) \
  void fill(Name& v, int seed) { fields }
PELVANE_BRIDGE_RECORDS(PELVANE_TEST_FILL, PELVANE_TEST_FILL_FIELD)

template <class T>
void check_record(const char* name) {
  SCOPED_TRACE(name);
  T empty{};
  T full{};
  fill(full, 0);
  // Guards the test itself: if the filled record equalled the empty one, the second pass would
  // prove nothing new.
  ASSERT_FALSE(full == empty);
  // The empty record covers absent optionals and zero counts, the full one present values and
  // lists of two.
  for (const T* value : {&empty, &full}) {
    const auto bytes = encode(*value);
    std::string failure;
    const auto back = decode<T>(bytes, &failure);
    ASSERT_TRUE(back.has_value()) << failure;
    EXPECT_TRUE(*back == *value);
    // Every shorter buffer fails, and so does one byte more.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // The cut starts at 0, so an empty buffer must be refused too.
      const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      ASSERT_FALSE(decode<T>(prefix).has_value()) << "prefix of " << cut << " bytes decoded";
    }
    auto longer = bytes;
    // The record itself is still complete here; the refusal has to come from comparing the bytes
    // read with the bytes given.
    longer.push_back(0);
    EXPECT_FALSE(decode<T>(longer, &failure).has_value());
    EXPECT_TRUE(failure.starts_with("argument bytes written and read differ")) << failure;
  }
}

TEST(BridgeCodec, EveryRecordRoundTrips) {
// Makes one call for each record of the definition, with its name as the trace label, so a record
// added there is tested without a change here.
#define PELVANE_TEST_CHECK(Name, fields) check_record<Name>(#Name);
  PELVANE_BRIDGE_RECORDS(PELVANE_TEST_CHECK, PELVANE_TEST_IGNORE)
#undef PELVANE_TEST_CHECK
}

TEST(BridgeCodec, GoldenBytes) {
  // An empty snapshot still writes every list count and fixed field: 79 zero bytes.
  EXPECT_EQ(to_hex(encode(DashboardSnapshot{})), std::string(79 * 2, '0'));

  DashboardCommandResult refused;
  refused.error_code = DashboardErrorCode::relayUnavailable;
  // The error code comes last: 01 for present, then 15 00 00 00 for number 21. Those are the 5
  // bytes on top of the 79 of the empty snapshot; a result without an error adds a single 00.
  EXPECT_TRUE(to_hex(encode(refused)).ends_with("0115000000"));
  EXPECT_EQ(encode(refused).size(), 79u + 5u);
  EXPECT_TRUE(to_hex(encode(DashboardCommandResult{})).ends_with("00"));
  EXPECT_EQ(encode(DashboardCommandResult{}).size(), 79u + 1u);

  // Fields not set here appear as zero bytes at their place, so a field added to or removed from
  // the record changes the string. The whole task takes 98 bytes.
  TransferTask task;
  task.transfer_id = "t";
  task.content_kind = 1;
  task.direction = TransferDirection::receive;
  task.status = TransferTaskStatus::completed;
  task.total_bytes = 5;
  const std::string expected =
      "0100000074"                                  // transfer_id
      "00000000" "00000000" "00000000"              // peer_name, peer_id, path
      "0000000000000000" "0000000000000000"         // item_count, skipped_count
      "00" "00" "01"                                // is_text, is_clipboard, content_kind
      "00"                                          // text_preview absent
      "01000000" "06000000"                         // direction, status
      "0500000000000000"                            // total_bytes
      "0000000000000000" "0000000000000000" "0000000000000000"
      "0000000000000000" "0000000000000000"         // reported .. average
      "00" "00" "00" "00" "00";                     // conflict_policy .. symlink_summary absent
  EXPECT_EQ(to_hex(encode(task)), expected);
}

TEST(BridgeCodec, ContentHashFollowsTheDefinition) {
  // The hash covers records, enumerations and functions by name and kind.
  const std::string_view definition = kDefinitionText;
  // These excerpts pin names, kinds, spacing and the function number 34, so a change to any of
  // them in the definition has to be repeated here.
  EXPECT_NE(definition.find("record TransferTask { text transfer_id;"), std::string_view::npos);
  EXPECT_NE(definition.find("function 34 start_send (StartSendCommand) -> DashboardCommandResult"),
            std::string_view::npos);
  EXPECT_NE(definition.find("enum DashboardConflictDecision { overwrite skip rename }"), std::string_view::npos);
  EXPECT_NE(kContentHash, 0);
}

TEST(BridgeFailure, BacktraceFollowsTheMessageOnlyWhenSwitchedOn) {
  ::unsetenv(kBacktraceVariable);
  // The variable is read each time an InternalFailure is built, so the test can switch it between
  // constructions. It is cleared first because the environment of the test run may already set it.
  EXPECT_EQ(InternalFailure("broken").report(), "broken");
  EXPECT_EQ(InternalFailure("").report(), "internal failure without a message");
  ::setenv(kBacktraceVariable, "1", 1);
  const std::string report = InternalFailure("broken").report();
  ::unsetenv(kBacktraceVariable);
  // The newline after "backtrace:" is written only in front of a frame, so this also shows that at
  // least one frame was listed.
  EXPECT_TRUE(report.starts_with("broken\n\nbacktrace:\n")) << report;
}

}  // namespace
}  // namespace pelvane::ffi::bridge

// The decoder's own rules on hand-built wire bytes.

#include <gtest/gtest.h>

#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

// Hand-built wire bytes.
struct Wire {
  Bytes bytes;

  // Low seven bits go first; the cast to a byte drops the higher ones and 0x80 marks that more
  // follow. 300 is pushed as 0xac, 0x02.
  Wire& varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // The type is an unchecked int so that tests can write types 6 and 7, which the format does not
  // define. Number 10 with type 2 gives (10 << 3) | 2 = 82, one byte; from number 16 on a key
  // needs two.
  Wire& key(std::uint32_t number, int wire_type) { return varint((std::uint64_t{number} << 3) | wire_type); }
  Wire& field(std::uint32_t number, std::uint64_t v) { return key(number, 0).varint(v); }
  // The length written is the real size of `b`, so this overload cannot lie about it. Rows that
  // need a false length spell it out with key, varint and raw.
  Wire& field(std::uint32_t number, const Bytes& b) {
    key(number, 2).varint(b.size());
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Wire& field(std::uint32_t number, std::string_view s) { return field(number, Bytes(s.begin(), s.end())); }
  // Copies the nested bytes as they are at the time of the call, so the inner message has to be
  // complete before it is embedded.
  Wire& field(std::uint32_t number, const Wire& nested) { return field(number, nested.bytes); }
  // Appends bytes with neither key nor length, for fixed-width values and for deliberately broken
  // varints.
  Wire& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
};

// Field numbers of the payload members within Envelope. Tests reach other members by offset from
// kHelloTag: +2 is TransferDecision, +4 ManifestEntry and +14 ResumeMap.
constexpr std::uint32_t kHelloTag = 10;
constexpr std::uint32_t kOfferTag = 11;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with a default envelope, whose payload is monostate, so a later std::get for a
// message type throws and gtest reports that too.
Envelope decode_ok(const Wire& wire) {
  auto result = decode_envelope(wire.bytes);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
  return result.ok() ? *result : Envelope{};
}

// Mirror of decode_ok: when the input unexpectedly decodes, a default error is returned instead of
// reading the error of a successful result.
DecodeError decode_err(const Wire& wire) {
  auto result = decode_envelope(wire.bytes);
  EXPECT_FALSE(result.ok());
  return result.ok() ? DecodeError{} : result.error();
}

// decode_envelope does not validate, so version 0 and a missing payload pass here. The same empty
// body in a frame is refused by decode_frame with an incompatible version.
TEST(ProtocolDecoder, EmptyBodyIsAllDefaults) {
  Envelope envelope = decode_ok(Wire{});
  EXPECT_EQ(envelope, Envelope{});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(envelope.payload));
}

TEST(ProtocolDecoder, OneofLastMemberWinsAndSameMemberMerges) {
  Wire replaced;
  // Fields 10 and 11 belong to one oneof, so the later offer discards the Hello along with its
  // "Desk".
  replaced.field(kHelloTag, Wire{}.field(2, "Desk")).field(kOfferTag, Wire{}.field(2, 3));
  Envelope envelope = decode_ok(replaced);
  ASSERT_TRUE(std::holds_alternative<TransferOffer>(envelope.payload));
  EXPECT_EQ(std::get<TransferOffer>(envelope.payload).file_count, 3u);

  Wire merged;
  // Both occurrences carry field 10, so the second is decoded on top of the first instead of
  // starting from an empty Hello. Its fields are also out of numeric order, which must not matter.
  merged.field(kHelloTag, Wire{}.field(2, "Desk").field(3, "tls"))
      .field(kHelloTag, Wire{}.field(3, "blake3").field(5, 1).field(2, "Laptop"));
  Envelope merged_envelope = decode_ok(merged);
  const auto& hello = std::get<Hello>(merged_envelope.payload);
  EXPECT_EQ(hello.display_name, "Laptop");  // scalar: last value
  EXPECT_EQ(hello.capabilities, (std::vector<std::string>{"tls", "blake3"}));  // repeated: appended
  EXPECT_EQ(hello.minimum_protocol_version, 1u);
}

TEST(ProtocolDecoder, NestedMessageFieldOccurringTwiceMerges) {
  Wire wire;
  // The rejection arrives in two pieces with the status between them. A decoder that started a new
  // rejection at the second piece would lose code 5, and one that merged adjacent pieces alone
  // would fail as well.
  wire.field(kHelloTag + 2,  // TransferDecision
             Wire{}.field(3, Wire{}.field(1, 5)).field(1, 2).field(3, Wire{}.field(2, "transfer.offer_rejected")));
  Envelope envelope = decode_ok(wire);
  const auto& decision = std::get<TransferDecision>(envelope.payload);
  ASSERT_TRUE(decision.rejection);
  EXPECT_EQ(decision.rejection->code, ErrorCode::offer_refused);
  EXPECT_EQ(decision.rejection->message_key, "transfer.offer_rejected");
  EXPECT_EQ(decision.status, DecisionStatus::rejected);
}

TEST(ProtocolDecoder, UnknownFieldsOfEveryWireTypeAreSkipped) {
  Wire wire;
  wire.field(6, 99)                                     // unknown varint in Envelope
      .key(7, 1).raw({1, 2, 3, 4, 5, 6, 7, 8})          // 64-bit
      .key(8, 5).raw({1, 2, 3, 4})                      // 32-bit
      .field(1, 1)
      .key(9, 3).field(1, 5).key(9, 4)                  // group
      .field(kHelloTag, Wire{}.field(9, "ignored").field(2, "Desk").key(100000, 0).varint(1));
  Envelope envelope = decode_ok(wire);
  // The skipped group holds a field 1 with value 5, placed after the real version. Skipping just
  // the group's markers would let that 5 overwrite the 1.
  EXPECT_EQ(envelope.protocol_version, 1u);
  EXPECT_EQ(std::get<Hello>(envelope.payload).display_name, "Desk");
}

TEST(ProtocolDecoder, UnknownEnumValuesAreKeptAndNarrowNumbersTakeLowBits) {
  Wire wire;
  // All 64 bits set narrow to 32 set bits, which read as a signed number are -1. The unknown
  // values 77 and 7 are kept as they came, leaving their refusal to validation.
  wire.field(4, 77)
      .field(kHelloTag + 2, Wire{}.field(1, 7).field(2, 0xffffffffffffffffull));  // TransferDecision
  Envelope envelope = decode_ok(wire);
  EXPECT_EQ(static_cast<int>(envelope.message_type), 77);
  const auto& decision = std::get<TransferDecision>(envelope.payload);
  EXPECT_EQ(static_cast<int>(decision.status), 7);
  EXPECT_EQ(static_cast<int>(decision.conflict_policy), -1);

  Wire hello;
  // 2^32 + 5 loses its upper half and becomes 5. The port is optional, so the comparison also
  // checks that it counts as present.
  hello.field(kHelloTag, Wire{}.field(8, (std::uint64_t{1} << 32) + 5).field(5, 2));
  Envelope hello_envelope = decode_ok(hello);
  const auto& h = std::get<Hello>(hello_envelope.payload);
  EXPECT_EQ(h.listen_port, std::optional<std::uint32_t>(5));
  EXPECT_EQ(h.minimum_protocol_version, 2u);

  Wire flags;
  // Both values have a clear lowest bit, so a decoder that kept just that bit would read false.
  // Nonzero has to count as true.
  flags.field(kOfferTag, Wire{}.field(5, 2).field(7, 0x80000000ull));
  Envelope offer_envelope = decode_ok(flags);
  const auto& offer = std::get<TransferOffer>(offer_envelope.payload);
  EXPECT_TRUE(offer.is_text);
  EXPECT_TRUE(offer.is_clipboard);
}

TEST(ProtocolDecoder, AbsentMessageFieldDecodesAsAbsent) {
  Wire wire;
  // The zero-length payload still selects the ManifestEntry member, otherwise std::get would
  // throw; what stays empty is the optional inside it.
  wire.field(kHelloTag + 4, Wire{});  // ManifestEntry without entry
  EXPECT_FALSE(std::get<ManifestEntry>(decode_ok(wire).payload).entry.has_value());
}

// One row of the table below. The trace runs from the outermost message to the innermost and is
// empty when the failure cannot be tied to a known field of Envelope.
struct Malformed {
  const char* name;
  Wire wire;
  std::string description;
  std::vector<DecodeTraceEntry> trace;
};

TEST(ProtocolDecoder, MalformedInputFailsWithDescriptionAndTrace) {
  // Shared by rows that fail on the payload field itself, or inside the payload before a key there
  // has been matched to a known field.
  const std::vector<DecodeTraceEntry> in_payload{{"Envelope", "payload"}};
  // Nine varint bytes carry 63 bits, so the tenth may be just 0 or 1: a tenth byte of 0x02 would
  // set bit 64, and 0x80 asks for an eleventh byte. A key of 2^32 is a well-formed varint but too
  // large for a key. In the UTF-8 rows, 0x28 is no continuation byte after 0xc3, and ed a0 80
  // would encode the surrogate U+D800.
  const std::vector<Malformed> cases = {
      {"bytes field sent as varint", Wire{}.field(kHelloTag, Wire{}.field(1, 5)),
       "invalid wire type: varint (expected length-delimited)", {{"Envelope", "payload"}, {"Hello", "device_id"}}},
      {"number sent length-delimited", Wire{}.field(1, "x"), "invalid wire type: length-delimited (expected varint)",
       {{"Envelope", "protocol_version"}}},
      {"payload sent as 32-bit", Wire{}.key(kHelloTag, 5).raw({0, 0, 0, 0}),
       "invalid wire type: 32-bit (expected length-delimited)", in_payload},
      {"truncated varint value", Wire{}.key(1, 0).raw({0x80, 0x80}), "invalid varint", {{"Envelope", "protocol_version"}}},
      {"eleven-byte varint", Wire{}.key(1, 0).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "invalid varint", {{"Envelope", "protocol_version"}}},
      {"varint overflowing 64 bits", Wire{}.key(1, 0).raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "invalid varint", {{"Envelope", "protocol_version"}}},
      {"truncated key", Wire{}.raw({0x80}), "invalid varint", {}},
      {"key above 32 bits", Wire{}.varint(std::uint64_t{1} << 32), "invalid key value: 4294967296", {}},
      {"field number zero", Wire{}.key(0, 0).varint(1), "invalid tag value: 0", {}},
      {"wire type 6", Wire{}.key(1, 6), "invalid wire type value: 6", {}},
      {"wire type 7 inside payload", Wire{}.field(kHelloTag, Wire{}.key(3, 7)), "invalid wire type value: 7", in_payload},
      {"length past the end", Wire{}.key(2, 2).varint(5).raw({1, 2}), "buffer underflow", {{"Envelope", "message_id"}}},
      {"unknown length past the end", Wire{}.key(6, 2).varint(5), "buffer underflow", {}},
      {"invalid UTF-8", Wire{}.field(kHelloTag, Wire{}.field(2, Bytes{0xc3, 0x28})),
       "invalid string value: data is not UTF-8 encoded", {{"Envelope", "payload"}, {"Hello", "display_name"}}},
      {"surrogate in UTF-8", Wire{}.field(kHelloTag, Wire{}.field(3, Bytes{0xed, 0xa0, 0x80})),
       "invalid string value: data is not UTF-8 encoded", {{"Envelope", "payload"}, {"Hello", "capabilities"}}},
      {"stray end-group marker", Wire{}.key(6, 4), "unexpected end group tag", {}},
      {"end-group of another group", Wire{}.key(6, 3).key(7, 4), "unexpected end group tag", {}},
      {"unterminated group", Wire{}.key(6, 3).field(1, 1), "buffer underflow", {}},
      {"wrong wire type deep in a list",
       Wire{}.field(kHelloTag + 14,
                    Wire{}.field(3, Wire{}.field(3, Wire{}.field(1, 1))).field(3, Wire{}.field(3, Wire{}.field(2, "x")))),
       "invalid wire type: length-delimited (expected varint)",
       {{"Envelope", "payload"}, {"ResumeMap", "files"}, {"ResumeFileMap", "verified_ranges"},
        {"VerifiedRange", "end_offset"}}},
  };
  // Traces name fields, not list positions: the last row fails in the second file, yet its trace
  // would be the same for the first. Offsets are left to the next test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeError error = decode_err(c.wire);
    EXPECT_EQ(error.description, c.description);
    EXPECT_EQ(error.trace, c.trace);
  }
}

TEST(ProtocolDecoder, FailureNamesTheByteOffsetAndPrintsTheTrace) {
  Wire wire;
  // The body is 08 01 52 02 08 05. The offset counts from the start of the whole body, not of the
  // payload, and points at the offending key instead of the position after it.
  wire.field(1, 1).field(kHelloTag, Wire{}.field(1, 5));  // key of device_id at offset 4
  DecodeError error = decode_err(wire);
  EXPECT_EQ(error.offset, 4u);
  EXPECT_EQ(error.to_string(),
            "invalid wire type: varint (expected length-delimited); trace Envelope.payload, Hello.device_id; offset 4");
}

// An unknown field of `groups` nested groups inside a Hello payload.
Wire nested_groups(int groups) {
  // All markers share number 15, so the closing ones need no particular order. Two groups give 7b
  // 7b 7c 7c.
  Wire inner;
  for (int i = 0; i < groups; ++i) inner.key(15, 3);
  for (int i = 0; i < groups; ++i) inner.key(15, 4);
  return Wire{}.field(kHelloTag, inner);
}

TEST(ProtocolDecoder, NestingBudgetOfOneHundredLevels) {
  // The payload takes one level, so 99 groups below it use up the budget exactly.
  EXPECT_TRUE(decode_envelope(nested_groups(kDecodeNestingLimit - 1).bytes).ok());
  // One group more makes 1 + 100 levels. Skipped groups draw on the same budget as known messages,
  // and being unknown they add nothing to the trace, which stops at the payload.
  DecodeError error = decode_err(nested_groups(kDecodeNestingLimit));
  EXPECT_EQ(error.description, "recursion limit reached");
  EXPECT_EQ(error.trace, (std::vector<DecodeTraceEntry>{{"Envelope", "payload"}}));
}

TEST(ProtocolDecoder, EncodeIntoShortBufferFailsWithCounts) {
  Envelope envelope = test::wrap(test::valid_hello());
  std::size_t length = encoded_length(envelope);
  // One byte short is the tightest failing case; the error reports the bytes required and the
  // bytes available, in that order.
  Bytes out(length - 1);
  auto result = encode_envelope(envelope, std::span<std::uint8_t>(out));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (EncodeError{length, length - 1}));
  // A buffer of exactly the encoded length must do, with no slack needed, and the count returned
  // equals that length.
  Bytes exact(length);
  auto written = encode_envelope(envelope, std::span<std::uint8_t>(exact));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, length);
  EXPECT_EQ(*decode_envelope(exact), envelope);
}

}  // namespace
}  // namespace pelvane::protocol

namespace pelvane::protocol {
namespace {

// Small fuzz pass: mutated and truncated frames never crash, and whatever decodes
// re-encodes to a frame that decodes to the same envelope.
TEST(ProtocolDecoder, MutatedFramesDecodeOrFailCleanly) {
  // The fixed seed makes the engine produce the same sequence on each run, so a failing mutation
  // can be reproduced.
  std::mt19937_64 rng(7);
  std::size_t accepted = 0;
  for (const auto& envelope : test::valid_envelopes()) {
    Bytes original = *encode_frame(envelope);
    for (int round = 0; round < 300; ++round) {
      // Starts again from the intact frame, so edits pile up within a round (one to three of them)
      // but not across rounds.
      Bytes frame = original;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // Positions start at 4, past the length prefix. The modulus is the body size and must not
        // be zero.
        std::size_t at = 4 + rng() % (frame.size() - 4);
        switch (rng() % 3) {
          case 0: frame[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: frame[at] = static_cast<std::uint8_t>(rng()); break;
          default: frame.resize(at); break;
        }
        // A cut at position 4 leaves no body, and another edit would then compute a remainder by
        // zero.
        if (frame.size() <= 4) break;
      }
      // Keep the prefix honest so the body reaches the decoder.
      auto body = static_cast<std::uint32_t>(frame.size() >= 4 ? frame.size() - 4 : 0);
      if (frame.size() >= 4) {
        // The prefix is big-endian: a body of 300 bytes gives 00 00 01 2c. Without this rewrite,
        // truncated frames would fail the length check and never test the decoder.
        frame[0] = static_cast<std::uint8_t>(body >> 24), frame[1] = static_cast<std::uint8_t>(body >> 16);
        frame[2] = static_cast<std::uint8_t>(body >> 8), frame[3] = static_cast<std::uint8_t>(body);
      }
      auto decoded = decode_frame(frame);
      // Refusal is a legitimate outcome for a damaged frame; what counts is that the call returns.
      if (!decoded) continue;
      ++accepted;
      // decode_frame has already validated this envelope, so encode_frame, which validates as
      // well, has no ground to refuse it.
      auto again = encode_frame(*decoded);
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      // Compares envelopes and not bytes: a mutation can create unknown fields, which decoding
      // skips, so the second frame may be shorter than the first.
      EXPECT_EQ(*decode_frame(*again), *decoded);
    }
  }
  // Were all mutated frames refused, the round-trip checks above would never run and the test
  // would pass without proving anything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace pelvane::protocol

namespace pelvane::protocol {
namespace {

// File ids are kept inline up to 16 bytes and on the heap beyond: every length decodes to
// what was encoded, and copies, moves and reassignments across the boundary keep the bytes.
TEST(ProtocolDecoder, FileIdsOfEveryLengthSurviveDecodingCopiesAndMoves) {
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 64u}) {
    SCOPED_TRACE(length);
    Bytes id(length);
    // Distinct byte values, 0xa0 up to 0xdf for the longest id, make a shifted or truncated copy
    // show up in the comparison.
    for (std::size_t i = 0; i < length; ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    // The second file's id has exactly 16 bytes, the largest inline size, and serves as the other
    // side of the reassignments below.
    ResumeMap map{test::id16(1), test::key32(2), {ResumeFileMap{id, 9, {}}, ResumeFileMap{test::id16(3), 9, {}}}};
    Bytes body;
    // append_envelope and decode_envelope do not validate, so id lengths can be tried here whether
    // or not validation would accept them.
    append_envelope(test::wrap(map), body);
    auto decoded = decode_envelope(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    const auto& files = std::get<ResumeMap>(decoded->payload).files;
    EXPECT_EQ(Bytes(files[0].file_id), id);

    CompactBytes copy = files[0].file_id;
    CompactBytes moved = std::move(copy);
    // A moved-from id must be empty, which is more than the "valid but unspecified" state the
    // standard library promises for most of its own types.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, files[0].file_id);
    // For lengths 17 and 64 this goes from heap to inline storage, and the assignment after it
    // goes back.
    moved = files[1].file_id;  // to 16 bytes from any length
    EXPECT_EQ(Bytes(moved), test::id16(3));
    moved = files[0].file_id;  // and back
    EXPECT_EQ(Bytes(moved), id);
  }
}

}  // namespace
}  // namespace pelvane::protocol

// Frame codec: prefix and length checks in order, the 1 MiB boundary, round trips.

#include <gtest/gtest.h>

#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

// The announced length and the actual body size are separate, so a test can make them disagree.
// The prefix is big-endian, 10 becoming 00 00 00 0a, and the body is filled with zeros.
Bytes frame_of(std::uint32_t length, std::size_t body_bytes) {
  Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.resize(4 + body_bytes, 0);
  return frame;
}

ProtocolError decode_error(const Bytes& frame) {
  auto result = decode_frame(frame);
  EXPECT_FALSE(result.ok());
  return result.ok() ? ProtocolError{} : result.error();
}

TEST(ProtocolFrame, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes frame;
    ProtocolError expected;
  };
  // The row with the largest prefix has no body, yet reports a frame too large: the limit is
  // checked before the announced length is compared with what is present. An empty body passes the
  // length checks, decodes to defaults and then fails on version 0.
  const Case cases[] = {
      {"no bytes", Bytes{}, {error::TruncatedPrefix{0}}},
      {"three bytes", Bytes{0, 0, 0}, {error::TruncatedPrefix{3}}},
      {"1,048,577 announced, all present", frame_of(1'048'577, 1'048'577), {error::FrameTooLarge{1'048'577, 1'048'576}}},
      {"largest prefix", frame_of(0xffffffff, 0), {error::FrameTooLarge{0xffffffff, 1'048'576}}},
      {"10 announced, 9 present", frame_of(10, 9), {error::TruncatedFrame{10, 9}}},
      {"10 announced, 11 present", frame_of(10, 11), {error::TrailingFrameBytes{10, 11}}},
      {"empty body", frame_of(0, 0), {error::IncompatibleVersion{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.frame), c.expected);
  }
  // Both kinds map to one code, so the table compares whole errors to tell them apart.
  EXPECT_EQ(decode_error(Bytes{0, 0, 0}).code(), "protocol.truncated_frame");
  EXPECT_EQ(decode_error(frame_of(10, 9)).code(), "protocol.truncated_frame");
}

TEST(ProtocolFrame, UndecodableBodyCarriesTheDecoderError) {
  // Announces the two bytes appended next, so the length checks pass and the failure comes from
  // the decoder.
  Bytes frame = frame_of(2, 0);
  frame.push_back(0x08);  // protocol_version, varint cut short
  frame.push_back(0x80);
  ProtocolError error = decode_error(frame);
  ASSERT_EQ(error.kind(), ProtocolErrorKind::decode_failed);
  EXPECT_EQ(error.get<error::DecodeFailed>()->error.description, "invalid varint");
  EXPECT_EQ(error.code(), "protocol.decode_failed");
}

TEST(ProtocolFrame, RoundTripOfEveryPayload) {
  for (const auto& envelope : test::valid_envelopes()) {
    SCOPED_TRACE(std::string(message_type_name(envelope.message_type)));
    auto frame = encode_frame(envelope);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    EXPECT_EQ(frame->size(), encoded_length(envelope) + 4);
    // The prefix counts the body alone, without its own four bytes.
    EXPECT_EQ(read_frame_prefix(*frame), encoded_length(envelope));
    auto decoded = decode_frame(*frame);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, envelope);
  }
}

TEST(ProtocolFrame, DecodedButInvalidEnvelopeIsRefused) {
  Envelope envelope = test::wrap(test::valid_hello());
  envelope.message_id.pop_back();
  Bytes body;
  // append_envelope writes the 15-byte id without complaint, whereas encode_frame would refuse to
  // build this frame.
  append_envelope(envelope, body);
  Bytes frame = frame_of(static_cast<std::uint32_t>(body.size()), 0);
  frame.insert(frame.end(), body.begin(), body.end());
  EXPECT_EQ(decode_error(frame), invalid_field("envelope.message_id", "has an invalid byte length"));
}

TEST(ProtocolFrame, EncodeValidatesFirst) {
  Envelope envelope = test::wrap(test::valid_hello());
  envelope.message_id.resize(15);
  auto frame = encode_frame(envelope);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), invalid_field("envelope.message_id", "has an invalid byte length"));
}

// A valid ResumeQuery envelope whose encoded body is exactly `length` bytes: files of 20
// bytes each, then size fields (2 to 11 bytes each) to close the gap.
Envelope query_of_length(std::size_t length) {
  Envelope envelope = test::wrap(ResumeQuery{test::id16(12), test::key32(3), test::key32(1), test::key32(13), {}});
  auto& files = std::get<ResumeQuery>(envelope.payload).files;
  // Signed, so that overshooting the target gives a negative gap instead of wrapping to a huge
  // one.
  auto remaining = [&] { return static_cast<std::int64_t>(length) - static_cast<std::int64_t>(encoded_length(envelope)); };
  // A file costs 20 bytes: key and length of the entry, key and length of the id, and 16 id bytes.
  // Its zero sizes take no space.
  for (std::int64_t gap = remaining(); gap >= 20; gap = remaining()) {
    // Add in batches (leaving room for the growing length prefix) to stay linear.
    for (std::int64_t k = std::max<std::int64_t>(1, gap / 20 - 1); k > 0; --k) {
      Bytes id = test::id16(0);
      auto n = static_cast<std::uint32_t>(files.size());
      // Writes the file's index into the id, lowest byte first, because validation refuses
      // duplicate ids.
      for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
      files.push_back(ResumeFile{id, 0, 0, std::nullopt});
    }
  }
  // A gap of one byte cannot be closed, as the smallest size field takes two, a key and a one-byte
  // varint. Dropping a file widens the gap to about 21, which can be split.
  if (remaining() == 1) files.pop_back();
  for (std::size_t i = 0; remaining() > 0; ++i) {
    std::int64_t gap = remaining();
    std::int64_t take = std::min<std::int64_t>(gap, 11);
    // Never leaves a gap of one: from 12, taking 11 would, so it takes 10 and the next file takes
    // 2.
    if (gap - take == 1) --take;
    // The key is the remaining byte. A take of 11 gives 2^63, a ten-byte varint; a take of 2 gives
    // 1, a single byte.
    files[i].size = std::uint64_t{1} << (7 * (take - 2));  // a varint of take - 1 bytes
  }
  return envelope;
}

TEST(ProtocolFrame, OneMebibyteBodyIsTheLimit) {
  Envelope largest = query_of_length(kMaxFrameLength);
  ASSERT_EQ(encoded_length(largest), kMaxFrameLength);
  auto frame = encode_frame(largest);
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  // 1,048,576 + 4: the prefix does not count towards the limit.
  EXPECT_EQ(frame->size(), 1'048'580u);
  auto decoded = decode_frame(*frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, largest);

  // One byte over the limit is refused when encoding, with the same error that decode_frame gives
  // for an oversized prefix.
  Envelope one_more = query_of_length(kMaxFrameLength + 1);
  ASSERT_EQ(encoded_length(one_more), kMaxFrameLength + 1);
  auto too_large = encode_frame(one_more);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), (ProtocolError{error::FrameTooLarge{kMaxFrameLength + 1, kMaxFrameLength}}));
}

}  // namespace
}  // namespace pelvane::protocol

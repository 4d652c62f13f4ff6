// Protocol error codes, their text forms, and the required-capability check.

#include <gtest/gtest.h>

#include <array>

#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/protocol/errors.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

TEST(ProtocolErrors, CodesInKindOrder) {
  // The position in this table is the numeric value of the error kind. Entries 0 and 2 are equal
  // on purpose: a cut-off prefix and a cut-off body are separate kinds that share one code.
  const std::array<std::string_view, 14> expected = {
      "protocol.truncated_frame",       "protocol.frame_too_large",     "protocol.truncated_frame",
      "protocol.trailing_frame_bytes",  "protocol.decode_failed",       "protocol.encode_failed",
      "protocol.incompatible_version",  "protocol.unknown_message",     "protocol.missing_payload",
      "protocol.message_type_mismatch", "protocol.invalid_field",       "protocol.unsupported_capability",
      "protocol.invalid_state",         "protocol.manifest_mismatch",
  };
  // The cast ties the test to the enumerators' order, so inserting or moving a kind shifts the
  // codes after it and fails here.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(protocol_error_code(static_cast<ProtocolErrorKind>(i)), expected[i]);
  }
  // No error gives no code, while a present error gives the code of its kind, whatever word it
  // carries.
  EXPECT_EQ(protocol_error_code(std::optional<ProtocolError>{}), std::nullopt);
  EXPECT_EQ(protocol_error_code(ProtocolError{error::UnsupportedCapability{"anything"}}),
            std::optional<std::string>("protocol.unsupported_capability"));
}

TEST(ProtocolErrors, TextForms) {
  struct Row {
    ProtocolError error;
    const char* text;
  };
  // Each text is the code followed by the error's details; kinds without details, such as
  // MissingPayload, print the code alone. The unknown message type is signed, hence -1. A decode
  // failure embeds the decoder's own text with trace and offset.
  const Row rows[] = {
      {{error::TruncatedPrefix{3}}, "protocol.truncated_frame present=3"},
      {{error::FrameTooLarge{1'048'577, 1'048'576}}, "protocol.frame_too_large length=1048577 maximum=1048576"},
      {{error::TruncatedFrame{10, 9}}, "protocol.truncated_frame announced=10 present=9"},
      {{error::TrailingFrameBytes{10, 11}}, "protocol.trailing_frame_bytes announced=10 present=11"},
      {{error::DecodeFailed{DecodeError{"invalid varint", {{"Envelope", "payload"}, {"Hello", "nonce"}}, 9}}},
       "protocol.decode_failed invalid varint; trace Envelope.payload, Hello.nonce; offset 9"},
      {{error::EncodeFailed{20, 19}}, "protocol.encode_failed required=20 remaining=19"},
      {{error::IncompatibleVersion{2, 1}}, "protocol.incompatible_version version=2 supported=1"},
      {{error::UnknownMessage{-1}}, "protocol.unknown_message message_type=-1"},
      {{error::MissingPayload{}}, "protocol.missing_payload"},
      {{error::MessageTypeMismatch{2, 1}}, "protocol.message_type_mismatch message_type=2 payload_type=1"},
      {invalid_field("envelope.message_id", "has an invalid byte length"),
       "protocol.invalid_field envelope.message_id has an invalid byte length"},
      {{error::UnsupportedCapability{"zstd-v2"}}, "protocol.unsupported_capability capability=zstd-v2"},
      {{error::InvalidState{2, "awaiting_hello"}}, "protocol.invalid_state message_type=2 stage=awaiting_hello"},
      {{error::ManifestMismatch{}}, "protocol.manifest_mismatch"},
  };
  // Needs no SCOPED_TRACE, since a failed comparison prints both texts and so identifies the row.
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
}

TEST(ProtocolCapabilities, RequiredWordsMustBeSupported) {
  constexpr std::array<std::string_view, 4> supported = {"tls", "blake3", "files-v1", "resume-v1"};
  Hello peer = test::valid_hello();
  // With nothing required, the check succeeds whatever is supported.
  peer.required_capabilities = {};
  EXPECT_TRUE(check_required_capabilities(peer, supported).ok());
  // Listed in the opposite order to `supported`, because membership counts and position does not.
  peer.required_capabilities = {"resume-v1", "tls"};
  EXPECT_TRUE(check_required_capabilities(peer, supported).ok());
  peer.required_capabilities = {"tls", "zstd-v2", "TLS"};  // first unsupported word, in the peer's order
  auto result = check_required_capabilities(peer, supported);
  ASSERT_FALSE(result.ok());
  // The error carries a single word, so the check ends at "zstd-v2" and "TLS" after it goes
  // unmentioned.
  EXPECT_EQ(result.error(), (ProtocolError{error::UnsupportedCapability{"zstd-v2"}}));
}

}  // namespace
}  // namespace pelvane::protocol

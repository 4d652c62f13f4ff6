#pragma once
// ProtocolError: the one failure type of framing, decoding, validation, capability
// negotiation and the protocol state table. Creating or inspecting one cannot fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelvane/protocol/codes.hpp"

namespace pelvane::protocol {

// One step of a decoder failure's trace: the message and the field being decoded.
struct DecodeTraceEntry {
  std::string_view message;  // e.g. "Envelope"
  std::string_view field;    // e.g. "payload"
  bool operator==(const DecodeTraceEntry&) const = default;
};

// A decoding failure: what went wrong, where in the message tree (outermost first) and at
// which byte offset of the encoded envelope.
struct DecodeError {
  std::string description;
  std::vector<DecodeTraceEntry> trace;
  std::size_t offset = 0;

  // "<description>; trace Envelope.payload, Hello.device_id; offset 7"
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

// The encode buffer is too small: bytes needed and bytes left.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  bool operator==(const EncodeError&) const = default;
};

// Kinds in their fixed order (the index of ProtocolError::Detail).
enum class ProtocolErrorKind : std::uint8_t {
  truncated_prefix = 0,
  frame_too_large = 1,
  truncated_frame = 2,
  trailing_frame_bytes = 3,
  decode_failed = 4,
  encode_failed = 5,
  incompatible_version = 6,
  unknown_message = 7,
  missing_payload = 8,
  message_type_mismatch = 9,
  invalid_field = 10,
  unsupported_capability = 11,
  invalid_state = 12,
  manifest_mismatch = 13,
};

namespace error {
struct TruncatedPrefix { std::size_t present = 0; bool operator==(const TruncatedPrefix&) const = default; };
struct FrameTooLarge { std::uint64_t length = 0; std::uint64_t maximum = 0; bool operator==(const FrameTooLarge&) const = default; };
struct TruncatedFrame { std::uint64_t announced = 0; std::uint64_t present = 0; bool operator==(const TruncatedFrame&) const = default; };
struct TrailingFrameBytes { std::uint64_t announced = 0; std::uint64_t present = 0; bool operator==(const TrailingFrameBytes&) const = default; };
struct DecodeFailed { DecodeError error; bool operator==(const DecodeFailed&) const = default; };
struct EncodeFailed { std::uint64_t required = 0; std::uint64_t remaining = 0; bool operator==(const EncodeFailed&) const = default; };
// version: the Envelope's protocol_version or a Hello's maximum_protocol_version.
struct IncompatibleVersion { std::uint32_t version = 0; std::uint32_t supported = 0; bool operator==(const IncompatibleVersion&) const = default; };
struct UnknownMessage { std::int32_t message_type = 0; bool operator==(const UnknownMessage&) const = default; };
struct MissingPayload { bool operator==(const MissingPayload&) const = default; };
struct MessageTypeMismatch { std::int32_t message_type = 0; std::int32_t payload_type = 0; bool operator==(const MessageTypeMismatch&) const = default; };
// path and reason are static texts.
struct InvalidField { std::string_view path; std::string_view reason; bool operator==(const InvalidField&) const = default; };
struct UnsupportedCapability { std::string capability; bool operator==(const UnsupportedCapability&) const = default; };
// stage is the static stage name, e.g. "awaiting_hello".
struct InvalidState { std::int32_t message_type = 0; std::string_view stage; bool operator==(const InvalidState&) const = default; };
struct ManifestMismatch { bool operator==(const ManifestMismatch&) const = default; };
}  // namespace error

struct ProtocolError {
  using Detail = std::variant<error::TruncatedPrefix, error::FrameTooLarge, error::TruncatedFrame,
                              error::TrailingFrameBytes, error::DecodeFailed, error::EncodeFailed,
                              error::IncompatibleVersion, error::UnknownMessage, error::MissingPayload,
                              error::MessageTypeMismatch, error::InvalidField, error::UnsupportedCapability,
                              error::InvalidState, error::ManifestMismatch>;
  Detail detail;

  ProtocolErrorKind kind() const { return static_cast<ProtocolErrorKind>(detail.index()); }
  // The stable dotted code, e.g. "protocol.invalid_field".
  std::string_view code() const;
  // The carried values as text: "envelope.message_id has an invalid byte length" for
  // invalid_field, the decoder's description and trace for decode_failed, key=value pairs
  // otherwise; empty for kinds that carry nothing.
  std::string detail_text() const;
  // code, and when there is a detail, a blank and the detail.
  std::string to_string() const;

  template <class T>
  const T* get() const { return std::get_if<T>(&detail); }

  bool operator==(const ProtocolError&) const = default;
};

// The code of a kind; truncated_prefix and truncated_frame share "protocol.truncated_frame".
std::string_view protocol_error_code(ProtocolErrorKind kind);

// None when there is no error, otherwise a copy of its code.
std::optional<std::string> protocol_error_code(std::optional<ProtocolError> error);

// Shorthand for the most common failure.
inline ProtocolError invalid_field(std::string_view path, std::string_view reason) {
  return ProtocolError{error::InvalidField{path, reason}};
}

}  // namespace pelvane::protocol

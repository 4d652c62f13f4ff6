#pragma once
// Stable error codes of the wire protocol. A ProtocolError's code is its whole text form.

#include <string_view>

namespace pelvane::protocol::codes {

// A frame shorter than its 4-byte prefix, or than the body length the prefix announces.
inline constexpr std::string_view truncated_frame = "protocol.truncated_frame";
// A body length above 1,048,576 bytes, announced by a prefix or computed for an envelope.
inline constexpr std::string_view frame_too_large = "protocol.frame_too_large";
// More bytes after the prefix than the body length announces.
inline constexpr std::string_view trailing_frame_bytes = "protocol.trailing_frame_bytes";
// The body is not a well-formed Envelope (wire type, varint, length, UTF-8, nesting).
inline constexpr std::string_view decode_failed = "protocol.decode_failed";
// The output buffer could not hold the encoded envelope.
inline constexpr std::string_view encode_failed = "protocol.encode_failed";
// The envelope's protocol_version, or a Hello's version range, does not include version 1.
inline constexpr std::string_view incompatible_version = "protocol.incompatible_version";
// message_type is 0 or not one of the 23 listed types.
inline constexpr std::string_view unknown_message = "protocol.unknown_message";
// The envelope carries no payload.
inline constexpr std::string_view missing_payload = "protocol.missing_payload";
// message_type disagrees with the payload present.
inline constexpr std::string_view message_type_mismatch = "protocol.message_type_mismatch";
// A field breaks a validation rule; carries the dotted field path and the reason text.
inline constexpr std::string_view invalid_field = "protocol.invalid_field";
// The peer's Hello requires a capability this side does not support.
inline constexpr std::string_view unsupported_capability = "protocol.unsupported_capability";
// The payload is not allowed in the connection's current protocol stage.
inline constexpr std::string_view invalid_state = "protocol.invalid_state";
// Manifest or receive plan disagree with the offer, or the entry count is off.
inline constexpr std::string_view manifest_mismatch = "protocol.manifest_mismatch";

}  // namespace pelvane::protocol::codes

#pragma once
// Frames of a control stream: a 4-byte big-endian body length N (at most kMaxFrameLength),
// then one encoded Envelope. Raw chunk bytes after a ChunkHeader frame never pass here.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol {

// Largest body length; the connection layer refuses a larger prefix before reading on.
inline constexpr std::uint32_t kMaxFrameLength = 1'048'576;
inline constexpr std::size_t kFramePrefixLength = 4;

// Decodes and validates one complete frame (prefix included). Fails with, in this order of
// checks: truncated_prefix, frame_too_large, truncated_frame, trailing_frame_bytes,
// decode_failed, then the validation kinds of validate_envelope.
Result<Envelope, ProtocolError> decode_frame(ByteView frame);

// Validates the envelope, then encodes it as one frame of exactly its length plus 4 bytes.
// Fails with a validation kind, frame_too_large (body above kMaxFrameLength) or encode_failed.
Result<Bytes, ProtocolError> encode_frame(const Envelope& envelope);

// The body length announced by a frame prefix; prefix holds at least 4 bytes.
std::uint32_t read_frame_prefix(ByteView prefix);

}  // namespace pelvane::protocol

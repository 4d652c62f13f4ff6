/*
 * Converts between an Envelope and a frame, which is a four-byte big-endian length followed by the
 * encoded message. Decoding checks the announced length against the limit and the bytes present
 * before it parses anything, then validates and marks the result. Encoding validates first, sizes
 * the buffer exactly and writes the body behind the prefix.
 */
#include "pelvane/protocol/frame.hpp"

#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/validation.hpp"
#include "bounded_decode.hpp"
#include "validation_internal.hpp"

namespace pelvane::protocol {

// Reads four bytes unchecked, so the caller must ensure they exist. Bytes 00 00 01 2C give 300.
// The casts precede the shifts because a byte promotes to int, where a high top byte shifted by 24
// would reach the sign bit.
std::uint32_t read_frame_prefix(ByteView prefix) {
  return (static_cast<std::uint32_t>(prefix[0]) << 24) | (static_cast<std::uint32_t>(prefix[1]) << 16) |
         (static_cast<std::uint32_t>(prefix[2]) << 8) | static_cast<std::uint32_t>(prefix[3]);
}

Result<Envelope, ProtocolError> decode_frame(ByteView frame) {
  if (frame.size() < kFramePrefixLength) return fail(ProtocolError{error::TruncatedPrefix{frame.size()}});
  std::uint32_t length = read_frame_prefix(frame);
  if (length > kMaxFrameLength) return fail(ProtocolError{error::FrameTooLarge{length, kMaxFrameLength}});
  std::size_t present = frame.size() - kFramePrefixLength;
  if (present < length) return fail(ProtocolError{error::TruncatedFrame{length, present}});
  if (present > length) return fail(ProtocolError{error::TrailingFrameBytes{length, present}});

  // Counts file entries that were decoded but not kept, so that validation learns of them although
  // the envelope lacks them.
  std::uint64_t unstored_files = 0;
  auto decoded = detail::decode_envelope_bounded(frame.subspan(kFramePrefixLength), unstored_files);
  if (!decoded) return fail(ProtocolError{error::DecodeFailed{std::move(decoded).error()}});
  if (auto valid = detail::validate_decoded(*decoded, unstored_files); !valid) return fail(std::move(valid).error());
  // The state table need not validate it again.
  detail::ValidatedMarkAccess::set(*decoded);
  return std::move(decoded).value();
}

Result<Bytes, ProtocolError> encode_frame(const Envelope& envelope) {
  // Never write what the peer would refuse.
  if (auto valid = validate_envelope(envelope); !valid) return fail(std::move(valid).error());
  std::size_t length = encoded_length(envelope);
  // Must precede the prefix writes, which keep only the low 32 bits of the length.
  if (length > kMaxFrameLength) return fail(ProtocolError{error::FrameTooLarge{length, kMaxFrameLength}});

  Bytes frame(length + kFramePrefixLength);
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  auto written = encode_envelope(envelope, std::span<std::uint8_t>(frame).subspan(kFramePrefixLength));
  if (!written) return fail(ProtocolError{error::EncodeFailed{written.error().required, written.error().remaining}});
  return frame;
}

}  // namespace pelvane::protocol

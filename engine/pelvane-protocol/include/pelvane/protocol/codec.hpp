#pragma once
// Schema-driven Protocol Buffers (proto3) codec for the Envelope. Output is byte-identical
// to protoc's: fields in ascending number, defaults of plain scalars omitted, present
// optional fields always written, the payload last.
//
// Decoding is stricter than common protobuf libraries: a known field with the wrong wire
// type fails, and so do malformed varints, keys and lengths, invalid UTF-8, stray end-group
// markers and more than 100 levels of nesting below the Envelope. Unknown fields are
// skipped; unlisted enumeration values are kept. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol {

// Nesting budget of a decode: each nested message or skipped group below the Envelope
// takes one level.
inline constexpr int kDecodeNestingLimit = 100;

// Decodes an Envelope from a frame body. The result owns copies of every field.
Result<Envelope, DecodeError> decode_envelope(ByteView body);

// The number of bytes encode_envelope writes, computed without encoding.
std::size_t encoded_length(const Envelope& envelope);

// Encodes into the front of out and returns the bytes written; fails, writing nothing,
// when out is shorter than encoded_length.
Result<std::size_t, EncodeError> encode_envelope(const Envelope& envelope, std::span<std::uint8_t> out);

// Appends the encoding to out.
void append_envelope(const Envelope& envelope, Bytes& out);

}  // namespace pelvane::protocol

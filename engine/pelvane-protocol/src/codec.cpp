/*
 * Reads and writes the protobuf wire form of an Envelope. Decoding runs merge_message over a span
 * of the body, and the helpers here take keys, lengths and unknown fields from that span,
 * recording the first failure in the Decoder. The scan_ helpers walk the same format but report
 * only success or failure. Encoding takes two passes, first the exact size and then the bytes, so
 * message_size and write_message must agree.
 */
#include "pelvane/protocol/codec.hpp"

#include <algorithm>
#include <string>

#include "bounded_decode.hpp"
#include "message_schemas.hpp"

namespace pelvane::protocol {

namespace detail {

DecodeError Decoder::take_error() {
  // The trace was collected while unwinding, innermost first.
  std::reverse(m_error.trace.begin(), m_error.trace.end());
  // Moves the error out, so call this once, after decoding has failed.
  return std::move(m_error);
}

// A key is the field number shifted left by 3 plus the wire type: 82 (0x52) gives type 2 and
// number 10, the tag of Hello. Failures point at the key's first byte, hence the saved start.
bool read_key(Span& in, Decoder& d, std::uint32_t& number, WireType& type) {
  const std::uint8_t* start = in.pos;
  std::uint64_t key = 0;
  if (!read_varint(in.pos, in.end, key)) return d.fail(start, "invalid varint");
  if (key > 0xffffffffu) return d.fail(start, "invalid key value: " + std::to_string(key));
  auto wire = static_cast<std::uint32_t>(key & 7);
  if (wire > 5) return d.fail(start, "invalid wire type value: " + std::to_string(wire));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return d.fail(start, "invalid tag value: 0");
  type = static_cast<WireType>(wire);
  return true;
}

bool read_length(Span& in, Decoder& d, Span& inner) {
  const std::uint8_t* start = in.pos;
  std::uint64_t length = 0;
  if (!read_varint(in.pos, in.end, length)) return d.fail(start, "invalid varint");
  // Compared with the bytes left before any pointer is formed, since a 64-bit length could carry
  // in.pos + length far outside the buffer.
  if (length > static_cast<std::uint64_t>(in.end - in.pos)) return d.fail(start, "buffer underflow");
  inner = Span{in.pos, in.pos + length};
  in.pos += length;
  return true;
}

bool fail_wire_type(Decoder& d, const std::uint8_t* at, WireType got, WireType expected) {
  return d.fail(at, "invalid wire type: " + std::string(wire_type_name(got)) + " (expected " +
                        std::string(wire_type_name(expected)) + ")");
}

// Steps over a field's value, the key having been read already. Groups recurse and spend one unit
// of budget per level: with budget 1 a group is accepted, but another group inside it is refused.
bool skip_field(Span& in, Decoder& d, std::uint32_t number, WireType type, const std::uint8_t* key_start,
                int budget) {
  switch (type) {
    case WireType::varint: {
      const std::uint8_t* start = in.pos;
      std::uint64_t ignored = 0;
      if (!read_varint(in.pos, in.end, ignored)) return d.fail(start, "invalid varint");
      return true;
    }
    case WireType::fixed64:
    case WireType::fixed32: {
      std::size_t width = type == WireType::fixed64 ? 8 : 4;
      if (static_cast<std::size_t>(in.end - in.pos) < width) return d.fail(in.pos, "buffer underflow");
      in.pos += width;
      return true;
    }
    case WireType::length_delimited: {
      Span ignored{};
      return read_length(in, d, ignored);
    }
    case WireType::start_group: {
      if (budget <= 0) return d.fail(key_start, "recursion limit reached");
      while (true) {
        if (in.pos == in.end) return d.fail(in.pos, "buffer underflow");
        const std::uint8_t* inner_key = in.pos;
        std::uint32_t inner_number = 0;
        WireType inner_type{};
        if (!read_key(in, d, inner_number, inner_type)) return false;
        if (inner_type == WireType::end_group) {
          // A group closes only with its own field number, so nested groups cannot end crosswise.
          if (inner_number != number) return d.fail(inner_key, "unexpected end group tag");
          return true;
        }
        if (!skip_field(in, d, inner_number, inner_type, inner_key, budget - 1)) return false;
      }
    }
    case WireType::end_group:
      return d.fail(key_start, "unexpected end group tag");
  }
  return d.fail(key_start, "invalid wire type value");
}

// Accepts the same keys as read_key. On failure pos may already have moved, so callers must not
// resume from it.
bool scan_key(const std::uint8_t*& pos, const std::uint8_t* end, std::uint32_t& number, WireType& type) {
  std::uint64_t key = 0;
  if (!read_varint(pos, end, key) || key > 0xffffffffu) return false;
  auto wire = static_cast<std::uint32_t>(key & 7);
  number = static_cast<std::uint32_t>(key >> 3);
  if (wire > 5 || number == 0) return false;
  type = static_cast<WireType>(wire);
  return true;
}

// Leaves pos at the first content byte; the caller steps over the content itself.
bool scan_length(const std::uint8_t*& pos, const std::uint8_t* end, std::uint64_t& length) {
  return read_varint(pos, end, length) && length <= static_cast<std::uint64_t>(end - pos);
}

// Mirrors skip_field case by case, including the depth rule and the matching end tag. A change to
// one has to be made in the other, or the two would disagree on what is well formed.
bool scan_skip(const std::uint8_t*& pos, const std::uint8_t* end, std::uint32_t number, WireType type, int depth) {
  switch (type) {
    case WireType::varint: {
      std::uint64_t ignored = 0;
      return read_varint(pos, end, ignored);
    }
    case WireType::fixed64:
    case WireType::fixed32: {
      std::size_t width = type == WireType::fixed64 ? 8 : 4;
      if (static_cast<std::size_t>(end - pos) < width) return false;
      pos += width;
      return true;
    }
    case WireType::length_delimited: {
      std::uint64_t length = 0;
      if (!scan_length(pos, end, length)) return false;
      pos += length;
      return true;
    }
    case WireType::start_group:
      if (depth <= 0) return false;
      while (pos != end) {
        std::uint32_t inner_number = 0;
        WireType inner_type{};
        if (!scan_key(pos, end, inner_number, inner_type)) return false;
        if (inner_type == WireType::end_group) return inner_number == number;
        if (!scan_skip(pos, end, inner_number, inner_type, depth - 1)) return false;
      }
      return false;
    case WireType::end_group:
      return false;
  }
  return false;
}

Result<Envelope, DecodeError> decode_envelope_bounded(ByteView body, std::uint64_t& unstored_files) {
  Envelope envelope;
  Decoder decoder(body.data(), /*bounded=*/true);
  Span in{body.data(), body.data() + body.size()};
  if (!merge_message(envelope, in, decoder, kDecodeNestingLimit)) return fail(decoder.take_error());
  // Written only on success; after a failure the caller's variable keeps its old value.
  unstored_files = decoder.file_list().unstored;
  return envelope;
}

}  // namespace detail

// Gives, for example, "invalid varint; trace A.b, C.d; offset 5", outermost field first; an empty
// trace leaves out the middle part.
std::string DecodeError::to_string() const {
  std::string text = description;
  if (!trace.empty()) {
    text += "; trace ";
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (i > 0) text += ", ";
      text += trace[i].message;
      text += '.';
      text += trace[i].field;
    }
  }
  text += "; offset " + std::to_string(offset);
  return text;
}

Result<Envelope, DecodeError> decode_envelope(ByteView body) {
  Envelope envelope;
  detail::Decoder decoder(body.data());
  detail::Span in{body.data(), body.data() + body.size()};
  if (!detail::merge_message(envelope, in, decoder, kDecodeNestingLimit)) return fail(decoder.take_error());
  return envelope;
}

std::size_t encoded_length(const Envelope& envelope) { return detail::message_size(envelope); }

Result<std::size_t, EncodeError> encode_envelope(const Envelope& envelope, std::span<std::uint8_t> out) {
  std::size_t length = encoded_length(envelope);
  // The Writer receives only a start pointer, so this check is what keeps it inside out. A short
  // buffer is left untouched, and the error carries the needed and the available size.
  if (out.size() < length) return fail(EncodeError{length, out.size()});
  detail::Writer writer(out.data());
  detail::write_message(writer, envelope);
  return length;
}

void append_envelope(const Envelope& envelope, Bytes& out) {
  std::size_t length = encoded_length(envelope);
  std::size_t start = out.size();
  out.resize(start + length);
  // The pointer is taken after resize, which may move the buffer; start keeps the existing bytes
  // in front intact.
  detail::Writer writer(out.data() + start);
  detail::write_message(writer, envelope);
}

}  // namespace pelvane::protocol

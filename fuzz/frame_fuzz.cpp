// Frames as a peer sends them: decode, validation and the protocol state table, on a new
// connection (the first frame) and on an authenticated one.
//
// Input: one mode byte, then frames back to back, each taken as its 4-byte prefix says (a
// prefix that runs past the input takes the rest). Mode bit 0: start authenticated (stage
// ready) instead of awaiting Hello; bit 1: the peer listed "receive-plan-v1".
//
// Properties beside "no crash, no leak, no undefined behaviour":
//  - decode_frame answers exactly as an unbounded decode_envelope plus validate_envelope;
//  - what it accepts encodes again, to exactly encoded_length + 4 bytes, and decodes to
//    the same envelope;
//  - advancing the state with the decoded envelope (validated once) and with a copy
//    (validated again) gives the same answer and the same state.

#include <cstdint>

#include "fuzz_support.hpp"
#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/protocol/session_state.hpp"
#include "pelvane/protocol/validation.hpp"

using namespace pelvane;
using namespace pelvane::protocol;
using pelvane::fuzz::require;

namespace {

// decode_frame's answer, built from the unbounded decoder; none for frames the prefix
// checks refuse (those never reach the decoder).
std::optional<Result<Envelope, ProtocolError>> reference(ByteView frame) {
  if (frame.size() < kFramePrefixLength) return std::nullopt;
  std::uint32_t length = read_frame_prefix(frame);
  if (length > kMaxFrameLength || frame.size() - kFramePrefixLength != length) return std::nullopt;
  auto decoded = decode_envelope(frame.subspan(kFramePrefixLength));
  if (!decoded) return Result<Envelope, ProtocolError>(fail(ProtocolError{error::DecodeFailed{decoded.error()}}));
  if (auto valid = validate_envelope(*decoded); !valid) return Result<Envelope, ProtocolError>(fail(valid.error()));
  return Result<Envelope, ProtocolError>(std::move(decoded).value());
}

void check_frame(ByteView frame, SessionState& state) {
  auto decoded = decode_frame(frame);
  auto expected = reference(frame);
  if (expected) {
    require(decoded.ok() == expected->ok(), "bounded and unbounded decoding agree on acceptance");
    if (decoded.ok()) {
      require(*decoded == expected->value(), "bounded and unbounded decoding give one envelope");
    } else {
      require(decoded.error() == expected->error(), "bounded and unbounded decoding give one failure");
    }
  } else {
    require(!decoded.ok(), "a frame refused by its prefix is not decoded");
  }
  if (!decoded) return;

  auto encoded = encode_frame(*decoded);
  require(encoded.ok(), "an accepted envelope encodes");
  require(encoded->size() == encoded_length(*decoded) + kFramePrefixLength, "the frame has the computed length");
  auto again = decode_frame(*encoded);
  require(again.ok() && *again == *decoded, "what encode_frame writes decodes to its input");

  SessionState twin = state;
  Envelope copy = *decoded;  // unmarked: validated again
  auto advanced = advance_session_state(state, *decoded);
  auto twin_advanced = advance_session_state(twin, copy);
  require(advanced.ok() == twin_advanced.ok(), "validating once or twice gives one answer");
  if (!advanced.ok()) require(advanced.error() == twin_advanced.error(), "validating once or twice gives one failure");
  require(state == twin, "validating once or twice gives one state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  SessionState state;
  if (data[0] & 1) state.stage = SessionStage::ready;
  state.expects_receive_plan = (data[0] & 2) != 0;
  ByteView rest(data + 1, size - 1);
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (rest.size() >= kFramePrefixLength) {
      take = std::min<std::size_t>(rest.size(), kFramePrefixLength + std::size_t{read_frame_prefix(rest)});
    }
    check_frame(rest.first(take), state);
    rest = rest.subspan(take);
  }
  return 0;
}
